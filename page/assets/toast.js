// Toasts: a stack at the bottom right, newest at the bottom.
import { $, el } from './dom.js';
import { cutText, MESSAGE_CHARS } from './text.js';

const FADE_MS = 300;

export function showToast(message, kind = 'success', duration = 3000) {
  const error = kind === 'error';
  const toast = el(
    'div',
    { className: error ? 'toast toast-error' : 'toast', role: error ? 'alert' : 'status' },
    el('span', { className: 'toast-icon', 'aria-hidden': 'true' }, error ? '✕' : '✓'),
    el('span', { className: 'toast-message' }, cutText(message, MESSAGE_CHARS)),
  );
  $('toastContainer').append(toast);
  setTimeout(() => {
    toast.classList.add('leaving');
    setTimeout(() => toast.remove(), FADE_MS);
  }, duration);
}
