// Text from outside the page (error texts, names, model output) is cut for display, so
// that no answer, however long, can crowd the narrow window.

export const ELLIPSIS = '...';
// Toasts and status lines: a few lines of the small print.
export const MESSAGE_CHARS = 200;
// Names, ids and codes shown on one line.
export const NAME_CHARS = 80;

// The first `count` characters (code points, so no emoji is cut in half); walks only
// as far as it needs, whatever the length of the text.
export function firstChars(text, count) {
  let end = 0;
  let taken = 0;
  for (const ch of text) {
    if (taken === count) return text.slice(0, end);
    end += ch.length;
    taken += 1;
  }
  return text;
}

// The text when it has at most `count` characters, otherwise its first `count`
// characters and the ellipsis.
export function cutText(value, count) {
  const text = value === null || value === undefined ? '' : String(value);
  const shown = firstChars(text, count);
  return shown.length < text.length ? `${shown}${ELLIPSIS}` : text;
}
