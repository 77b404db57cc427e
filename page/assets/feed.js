// The activity feed, newest item first, and the agent's console lines.
import { $, el } from './dom.js';
import { cutText, NAME_CHARS } from './text.js';

const MAX_DESCRIPTION = 900;

export function logAgent(text) {
  console.log(`[Agent] ${text}`);
}

export function addFeedItem(userName, description, category, ticket) {
  const list = $('activityList');
  if (list.querySelector('.feed-empty')) list.replaceChildren();

  const text = String(description ?? '').trim();
  const body = el('div', { className: 'feed-desc' });
  if (text === '') {
    body.append(el('em', {}, 'No output from AI model'));
  } else {
    body.textContent = cutText(text, MAX_DESCRIPTION);
  }

  const item = el(
    'div',
    { className: 'feed-item' },
    el('div', { className: 'feed-time' }, new Date().toLocaleTimeString()),
    el(
      'div',
      { className: 'feed-meta' },
      el('strong', {}, cutText(userName, NAME_CHARS)),
      el('span', { className: 'feed-category' }, category ? cutText(category, NAME_CHARS) : 'Unknown'),
    ),
    body,
    ticket ? el('span', { className: 'ticket' }, cutText(ticket, NAME_CHARS)) : null,
  );
  list.prepend(item);
}
