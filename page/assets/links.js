// Linking Jira and Linear from the main screen, and the restore of saved links.
import { invoke, errorText } from './bridge.js';
import { $, setText, textOf, sleep } from './dom.js';
import { state } from './state.js';
import { showToast } from './toast.js';
import { JIRA_LINKED, LINEAR_LINKED, readKey, writeKey, removeKey } from './storage.js';
import { loadJiraTasks, loadLinearTasks } from './tasks.js';

const LINK_ROUNDS = 30;
const LINK_ROUND_MS = 2000;

const TRACKERS = {
  jira: {
    button: 'linkJiraBtn',
    text: 'jiraLinkStatus',
    unlinked: 'Link Jira',
    key: JIRA_LINKED,
    fetch: 'fetch_jira_tasks',
    done: 'Jira linked successfully!',
    load: loadJiraTasks,
    // Checks a saved link; answers what to log when it still works.
    check: async () => {
      const profile = await invoke('fetch_jira_profile');
      return ['[Jira] Restored linked session for:', textOf(profile && profile.display_name)];
    },
    expired: '[Jira] Saved link expired or invalid, clearing:',
  },
  linear: {
    button: 'linkLinearBtn',
    text: 'linearLinkStatus',
    unlinked: 'Link Linear',
    key: LINEAR_LINKED,
    fetch: 'fetch_linear_tasks',
    done: 'Linear linked successfully!',
    load: loadLinearTasks,
    check: async () => {
      await invoke('fetch_linear_tasks');
      return ['[Linear] Restored linked session'];
    },
    expired: '[Linear] Saved link expired or invalid, clearing:',
  },
};

// Shows the tracker as linked and remembers the link for the next start.
function markLinked(provider) {
  const tracker = TRACKERS[provider];
  state.linkedProviders[provider] = true;
  setText(tracker.text, '✓ Linked');
  writeKey(tracker.key, 'true');
}

function markUnlinked(provider) {
  const tracker = TRACKERS[provider];
  removeKey(tracker.key);
  state.linkedProviders[provider] = false;
  setText(tracker.text, tracker.unlinked);
}

// Fills the task select with the tracker's issues; a tracker that has some is linked.
async function loadTasks(provider) {
  if (await TRACKERS[provider].load()) markLinked(provider);
}

export async function linkProvider(provider) {
  const tracker = TRACKERS[provider];
  if (!tracker) return;
  const button = $(tracker.button);
  const label = $(tracker.text);
  const saved = label.textContent;
  const release = () => {
    button.disabled = false;
    label.textContent = saved;
  };
  button.disabled = true;
  label.textContent = 'Connecting...';
  try {
    await invoke('start_auth', { provider });
  } catch (error) {
    release();
    showToast(`Link failed: ${errorText(error)}`, 'error');
    return;
  }
  for (let round = 1; round <= LINK_ROUNDS; round += 1) {
    await sleep(LINK_ROUND_MS);
    label.textContent = `Linking... (${round}/${LINK_ROUNDS})`;
    try {
      await invoke(tracker.fetch);
    } catch {
      continue; // not linked yet
    }
    markLinked(provider);
    showToast(tracker.done);
    loadTasks(provider);
    return;
  }
  release();
  showToast('Link timeout - try again', 'error');
}

// Marks the trackers whose key is saved as linked, before anything is checked.
export function markSavedLinks() {
  for (const [provider, tracker] of Object.entries(TRACKERS)) {
    if (readKey(tracker.key) === 'true') markLinked(provider);
  }
}

// Checks each saved link in turn; one that no longer works is forgotten.
export async function restoreLinkedProviders() {
  for (const [provider, tracker] of Object.entries(TRACKERS)) {
    if (readKey(tracker.key) !== 'true') continue;
    try {
      const restored = await tracker.check();
      markLinked(provider);
      console.log(...restored);
      loadTasks(provider);
    } catch (error) {
      console.log(tracker.expired, errorText(error));
      markUnlinked(provider);
    }
  }
}
