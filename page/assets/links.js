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
    key: JIRA_LINKED,
    fetch: 'fetch_jira_tasks',
    done: 'Jira linked successfully!',
    load: loadJiraTasks,
  },
  linear: {
    button: 'linkLinearBtn',
    text: 'linearLinkStatus',
    key: LINEAR_LINKED,
    fetch: 'fetch_linear_tasks',
    done: 'Linear linked successfully!',
    load: loadLinearTasks,
  },
};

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
    state.linkedProviders[provider] = true;
    label.textContent = '✓ Linked';
    writeKey(tracker.key, 'true');
    showToast(tracker.done);
    tracker.load();
    return;
  }
  release();
  showToast('Link timeout - try again', 'error');
}

// Marks the trackers whose key is saved as linked, before anything is checked.
export function markSavedLinks() {
  if (readKey(JIRA_LINKED) === 'true') {
    state.linkedProviders.jira = true;
    setText('jiraLinkStatus', '✓ Linked');
  }
  if (readKey(LINEAR_LINKED) === 'true') {
    state.linkedProviders.linear = true;
    setText('linearLinkStatus', '✓ Linked');
  }
}

export async function restoreLinkedProviders() {
  if (readKey(JIRA_LINKED) === 'true') {
    try {
      const profile = await invoke('fetch_jira_profile');
      state.linkedProviders.jira = true;
      setText('jiraLinkStatus', '✓ Linked');
      console.log('[Jira] Restored linked session for:', textOf(profile && profile.display_name));
      loadJiraTasks();
    } catch (error) {
      console.log('[Jira] Saved link expired or invalid, clearing:', errorText(error));
      removeKey(JIRA_LINKED);
      state.linkedProviders.jira = false;
      setText('jiraLinkStatus', 'Link Jira');
    }
  }
  if (readKey(LINEAR_LINKED) === 'true') {
    try {
      await invoke('fetch_linear_tasks');
      state.linkedProviders.linear = true;
      setText('linearLinkStatus', '✓ Linked');
      console.log('[Linear] Restored linked session');
      loadLinearTasks();
    } catch (error) {
      console.log('[Linear] Saved link expired or invalid, clearing:', errorText(error));
      removeKey(LINEAR_LINKED);
      state.linkedProviders.linear = false;
      setText('linearLinkStatus', 'Link Linear');
    }
  }
}
