// Monitoring: Start (local model server, health wait, one capture cycle now and one
// every minute), Stop, Capture Now, Test Report and the periodic status check.
import { invoke, listen, errorText } from './bridge.js';
import { $, setText, setBusy, saveContent, restoreContent, textOf, sleep } from './dom.js';
import { state } from './state.js';
import { showToast } from './toast.js';
import { checkServerStatus } from './status.js';
import { addFeedItem, logAgent } from './feed.js';
import { firstChars } from './text.js';
import { chosenTask } from './tasks.js';

export const CAPTURE_PERIOD_MS = 60000;
export const STATUS_PERIOD_MS = 30000;
const HEALTH_CHECKS = 900;
const HEALTH_CHECK_MS = 1000;

let cycleRunning = false;
let captureTimer = null;
// A cycle that fails every minute shows its error once: on the first failure after
// Start or after a success. A failed Capture Now always shows it.
let failureShown = false;

function showOverlay(percent, status, subtext) {
  setText('setupStatus', status);
  setText('setupSubtext', subtext);
  $('setupProgress').style.width = `${percent}%`;
  $('setupOverlay').hidden = false;
  document.body.classList.add('setup-running');
}

function hideOverlay() {
  $('setupOverlay').hidden = true;
  document.body.classList.remove('setup-running');
}

function setMonitoringShown(on) {
  const stat = $('statStatus');
  stat.textContent = on ? 'On' : 'Off';
  stat.classList.toggle('on', on);
}

// The native side keeps whether monitoring is on, so that a page that comes back after
// its web process ended can go on with it.
function tellNative(command) {
  invoke(command).catch((error) => console.error(`${command} failed:`, errorText(error)));
}

async function waitForHealth() {
  for (let check = 0; check < HEALTH_CHECKS; check += 1) {
    await sleep(HEALTH_CHECK_MS);
    const answer = await invoke('check_ollama');
    if (answer && answer.online === true) return;
  }
  throw new Error('Server started but did not respond to health check');
}

export async function startMonitoring() {
  const button = $('startBtn');
  const saved = saveContent(button);
  button.disabled = true;
  setBusy(button, 'Starting Local Server...');
  try {
    showOverlay(20, 'Starting the Qwen3-VL vision model...', 'Preparing local server (first run downloads model)...');
    const result = await invoke('start_server');
    console.log('Server Start Result:', result);
    const status = result && result.status;
    if (status !== 'started' && status !== 'already_running') {
      throw new Error(`Unexpected server status: ${JSON.stringify(result)}`);
    }
    showOverlay(60, 'Verifying Server...', 'Waiting for health check...');
    await waitForHealth();

    hideOverlay();
    showToast('Local AI Server Ready');
    setMonitoringShown(true);
    failureShown = false;
    tellNative('start_monitoring');
    captureCycle();
    if (captureTimer !== null) clearInterval(captureTimer);
    captureTimer = setInterval(captureCycle, CAPTURE_PERIOD_MS);
    restoreContent(button, saved);
    await checkServerStatus();
  } catch (error) {
    hideOverlay();
    console.error('Start Failed:', errorText(error));
    showToast(`Error: ${errorText(error)}`, 'error');
    restoreContent(button, saved);
  } finally {
    button.disabled = false;
  }
}

export async function stopMonitoring() {
  setMonitoringShown(false);
  if (captureTimer !== null) {
    clearInterval(captureTimer);
    captureTimer = null;
  }
  tellNative('stop_monitoring');
  try {
    await invoke('stop_server');
    showToast('Server Stopped');
  } catch (error) {
    console.error('Failed to stop server:', errorText(error));
  }
}

export async function captureCycle({ userAsked = false } = {}) {
  if (cycleRunning) {
    console.log('[Sync] Already syncing, skipping this cycle');
    return;
  }
  cycleRunning = true;
  const button = $('captureBtn');
  button.textContent = '🔄 Syncing...';
  try {
    logAgent('Taking Context Snapshot (background)...');
    const { task, ticket } = chosenTask();
    const snapshot = await invoke('capture_context_snapshot', { userTask: task, jiraTicket: ticket });
    const description = textOf(snapshot.description);
    logAgent(`Snapshot ready: ${firstChars(description, 50)}...`);
    await invoke('save_activity', { description, activityType: snapshot.category, jiraTicket: ticket });
    const user = state.currentUser;
    const userName = (user && textOf(user.display_name)) || 'Developer';
    addFeedItem(userName, description, textOf(snapshot.category), ticket);
    const sent = $('statSent');
    sent.textContent = String(Number(sent.textContent) + 1);
    showToast(ticket ? `Activity synced → ${ticket}` : 'Activity synced', 'success', 2500);
    failureShown = false;
  } catch (error) {
    console.error('[Sync] Error:', errorText(error));
    logAgent(`Sync error: ${errorText(error)}`);
    if (userAsked || !failureShown) showToast(`Error: ${errorText(error)}`, 'error');
    failureShown = true;
  } finally {
    cycleRunning = false;
    button.textContent = '📸 Capture Now';
  }
}

async function testReport() {
  const button = $('testReportBtn');
  button.disabled = true;
  button.textContent = 'Generating...';
  try {
    const report = await invoke('force_sync_now');
    window.alert(`Report Generated:\n${textOf(report)}`);
  } catch (error) {
    window.alert(`Report Failed: ${errorText(error)}`);
  } finally {
    button.disabled = false;
    button.textContent = '🧪 Test Report';
  }
}

export function registerMonitoring() {
  $('startBtn').addEventListener('click', startMonitoring);
  $('stopBtn').addEventListener('click', stopMonitoring);
  $('captureBtn').addEventListener('click', () => captureCycle({ userAsked: true }));
  setInterval(checkServerStatus, STATUS_PERIOD_MS);
}

// After its web process ended while monitoring was on, the window loads the page again
// and asks it to go on: the same Start, once the page's own start-up is done.
export function registerResume(pageStarted) {
  listen('resume-monitoring', () => {
    console.log('[Agent] The page came back: resuming monitoring');
    pageStarted.catch(() => {}).then(startMonitoring);
  });
}

export function registerTestReport() {
  $('testReportBtn').addEventListener('click', testReport);
}
