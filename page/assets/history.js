// The history dialog (today's history) and the daily report PDF.
import { $ } from './dom.js';

export function setHistoryVisible(visible) {
  $('historyModal').hidden = !visible;
}

export function registerHistory() {
  $('historyBtn').addEventListener('click', () => setHistoryVisible(true));
  $('closeHistoryBtn').addEventListener('click', () => setHistoryVisible(false));
  $('historyModal').addEventListener('click', (event) => {
    if (event.target === event.currentTarget) setHistoryVisible(false);
  });
}
