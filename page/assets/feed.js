// The activity feed, newest item first, and the agent's console lines.
import { $, el } from './dom.js';

const MAX_DESCRIPTION = 900;

export function logAgent(text) {
  console.log(`[Agent] ${text}`);
}

// The first `count` characters (code points, so no emoji is cut in half).
export function firstChars(text, count) {
  const chars = Array.from(text);
  return chars.length > count ? chars.slice(0, count).join('') : text;
}

export function addFeedItem(userName, description, category, ticket) {
  const list = $('activityList');
  if (list.querySelector('.feed-empty')) list.replaceChildren();

  const text = String(description ?? '').trim();
  const body = el('div', { className: 'feed-desc' });
  if (text === '') {
    body.append(el('em', {}, 'No output from AI model'));
  } else {
    const shown = firstChars(text, MAX_DESCRIPTION);
    body.textContent = shown.length < text.length ? `${shown}...` : text;
  }

  const item = el(
    'div',
    { className: 'feed-item' },
    el('div', { className: 'feed-time' }, new Date().toLocaleTimeString()),
    el(
      'div',
      { className: 'feed-meta' },
      el('strong', {}, userName),
      el('span', { className: 'feed-category' }, category ? String(category) : 'Unknown'),
    ),
    body,
    ticket ? el('span', { className: 'ticket' }, ticket) : null,
  );
  list.prepend(item);
}
