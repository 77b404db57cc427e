// Text from outside the page (error texts, names, model output) is cut for display, so
// that no answer, however long, can crowd the narrow window.

export const ELLIPSIS = '...';
// Toasts and status lines: a few lines of the small print.
export const MESSAGE_CHARS = 200;
// Names, ids and codes shown on one line.
export const NAME_CHARS = 80;

// A character is what the reader sees as one (a grapheme cluster: a flag, a joined
// emoji sequence, a letter with its marks), so a cut never splits one. Where the
// script engine has no segmenter, code points are the next best thing.
const graphemes =
  typeof Intl !== 'undefined' && Intl.Segmenter ? new Intl.Segmenter(undefined, { granularity: 'grapheme' }) : null;

// The longest emoji sequences take about 15 UTF-16 units; a cluster far longer (a letter
// under thousands of combining marks) is cut inside, at code points, so that the count
// still bounds the length.
const LONGEST_CLUSTER = 32;

function firstCodePoints(text, count) {
  let end = 0;
  let taken = 0;
  for (const ch of text) {
    if (taken === count) return text.slice(0, end);
    end += ch.length;
    taken += 1;
  }
  return text;
}

// The first `count` characters (see above), whatever the length of the text: the
// segmenter copies all it is given, so it gets only the start that can hold them. A
// boundary depends on what comes before it, never after, so those of the start are the
// text's own.
export function firstChars(text, count) {
  if (!graphemes) return firstCodePoints(text, count);
  const head = text.slice(0, (count + 1) * LONGEST_CLUSTER);
  let end = 0;
  let taken = 0;
  for (const { segment } of graphemes.segment(head)) {
    // Iterating a text gives its code points.
    for (const ch of segment.length > LONGEST_CLUSTER ? segment : [segment]) {
      if (taken === count) return text.slice(0, end);
      end += ch.length;
      taken += 1;
    }
  }
  return text.slice(0, end);
}

// The text when it has at most `count` characters, otherwise its first `count`
// characters and the ellipsis.
export function cutText(value, count) {
  const text = value === null || value === undefined ? '' : String(value);
  const shown = firstChars(text, count);
  return shown.length < text.length ? `${shown}${ELLIPSIS}` : text;
}
