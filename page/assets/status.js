// The local model server's status line and the capture interval stat.
import { invoke, errorText } from './bridge.js';
import { $, setText } from './dom.js';

export async function checkServerStatus() {
  try {
    const answer = await invoke('check_ollama');
    const online = Boolean(answer) && answer.online === true;
    $('ollamaDot').classList.toggle('online', online);
    setText('ollamaStatus', online ? 'Local Server Ready' : 'Server Offline');
  } catch (error) {
    console.error(errorText(error));
  }
}

// Rejects when get_config fails; the caller decides what that ends.
export async function loadIntervalStat() {
  const config = await invoke('get_config');
  const interval = config && config.captureInterval ? Number(config.captureInterval) : 60000;
  setText('statInterval', `${interval / 1000}s`);
}
