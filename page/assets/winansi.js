// Text for the PDF's standard Helvetica, which only knows the WinAnsi character set.
// jsPDF writes a whole string wrongly as soon as one character falls outside it, so
// every outside text goes through toWinAnsi first: characters outside the set become
// a close WinAnsi/ASCII equivalent where one exists and "?" otherwise, and the rest of
// the string stays exactly as it was.

// The characters WinAnsi holds above Latin-1's printable range (bytes 0x80-0x9F).
const WINANSI_EXTRAS = new Set(
  '€‚ƒ„…†‡ˆ‰Š‹ŒŽ‘’“”•–—˜™š›œžŸ'.split(''),
);

// Close equivalents for common characters outside the set.
const EQUIVALENTS = new Map(
  Object.entries({
    // Arrows
    '→': '->', '⟶': '->', '➔': '->', '➜': '->', '➝': '->', '➞': '->', '▶': '>', '►': '>',
    '←': '<-', '⟵': '<-', '◀': '<', '◄': '<',
    '↔': '<->', '⟷': '<->', '⇒': '=>', '⟹': '=>', '⇐': '<=', '⇔': '<=>',
    '↑': '^', '↓': 'v', '↗': '/', '↘': '\\', '↩': '<-', '↪': '->',
    // Check marks, crosses and boxes
    '✓': 'OK', '✔': 'OK', '☑': '[x]', '✅': '[x]', '☒': '[x]', '☐': '[ ]',
    '✗': 'x', '✘': 'x', '✕': 'x', '✖': 'x', '❌': 'x',
    // Dashes, minus, quotes and primes
    '‐': '-', '‑': '-', '‒': '-', '―': '—', '−': '-', '⁃': '-',
    '‛': "'", '′': "'", '″': '"', '‟': '"',
    // Bullets and dots
    '◦': '•', '‣': '•', '∙': '·', '⋅': '·', '●': '•', '○': 'o', '■': '•', '□': '[ ]', '▪': '•',
    '⋯': '…',
    // Mathematics
    '≤': '<=', '≥': '>=', '≠': '!=', '≈': '~', '∼': '~', '≡': '==', '∞': 'inf',
    '√': 'sqrt', '∑': 'sum', '∆': 'delta', 'Δ': 'Delta', 'λ': 'lambda', 'μ': 'µ', 'π': 'pi',
    '⌘': 'Cmd', '⌥': 'Alt', '⇧': 'Shift', '⌃': 'Ctrl', '⏎': 'Enter', '↵': 'Enter',
    // Letters without a decomposition
    'ı': 'i', 'ł': 'l', 'Ł': 'L', 'đ': 'd', 'Đ': 'D', 'ħ': 'h', 'Ħ': 'H', 'ŧ': 't', 'Ŧ': 'T',
    'ŋ': 'ng', 'Ŋ': 'NG', 'ĸ': 'k', 'ſ': 's',
  }),
);

function isWinAnsi(ch) {
  const code = ch.codePointAt(0);
  if (code >= 0x20 && code <= 0x7e) return true;
  if (code >= 0xa0 && code <= 0xff) return true;
  return WINANSI_EXTRAS.has(ch);
}

function isCombiningMark(code) {
  return (
    (code >= 0x0300 && code <= 0x036f) ||
    (code >= 0x1ab0 && code <= 0x1aff) ||
    (code >= 0x1dc0 && code <= 0x1dff) ||
    (code >= 0x20d0 && code <= 0x20ff) ||
    (code >= 0xfe20 && code <= 0xfe2f)
  );
}

// Characters that carry no glyph of their own: joiners, variation selectors, marks.
function isInvisible(code) {
  return (
    code === 0x00ad ||
    (code >= 0x200b && code <= 0x200f) ||
    (code >= 0x2060 && code <= 0x2064) ||
    code === 0xfeff ||
    (code >= 0xfe00 && code <= 0xfe0f) ||
    (code >= 0xe0100 && code <= 0xe01ef) ||
    isCombiningMark(code)
  );
}

function isSpace(code) {
  return (
    code === 0x09 || code === 0x0a || code === 0x0b || code === 0x0c || code === 0x0d ||
    code === 0x85 || code === 0x1680 || (code >= 0x2000 && code <= 0x200a) ||
    code === 0x2028 || code === 0x2029 || code === 0x202f || code === 0x205f || code === 0x3000
  );
}

function foldChar(ch) {
  if (isWinAnsi(ch)) return ch;
  const code = ch.codePointAt(0);
  // Line breaks and tabs would make the writer start new lines: one blank instead.
  if (isSpace(code)) return ' ';
  if (isInvisible(code)) return '';
  const known = EQUIVALENTS.get(ch);
  if (known !== undefined) return known;
  if (code < 0x20 || (code >= 0x7f && code <= 0x9f)) return '?';
  // Accented letters, ligatures, full-width and circled forms: their base letters.
  const parts = Array.from(ch.normalize('NFKD')).filter((c) => !isCombiningMark(c.codePointAt(0)));
  if (parts.length > 0 && parts.join('') !== ch && parts.every(isWinAnsi)) return parts.join('');
  return '?';
}

// The text as Helvetica can write it; anything that is not a string becomes "".
export function toWinAnsi(text) {
  if (text === null || text === undefined) return '';
  let out = '';
  for (const ch of String(text).normalize('NFC')) out += foldChar(ch);
  return out;
}

// The first `count` characters (whole code points, never half a pair).
export function firstChars(text, count) {
  const chars = Array.from(String(text ?? ''));
  return chars.length <= count ? chars.join('') : chars.slice(0, count).join('');
}
