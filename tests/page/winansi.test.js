// Text for the PDF's standard font: what is outside WinAnsi gets a close stand-in.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { firstChars, toWinAnsi } from '../../page/assets/winansi.js';

test('characters outside WinAnsi become close equivalents or "?"', () => {
  const cases = [
    ['plain ASCII 0-9 ~!@#$%^&*()', 'plain ASCII 0-9 ~!@#$%^&*()'],
    ['Latin-1: é ü ß ñ × ÷ ©', 'Latin-1: é ü ß ñ × ÷ ©'],
    ['WinAnsi extras: – — “ ” ‘ ’ € • … ™ Š œ Ÿ ‰', 'WinAnsi extras: – — “ ” ‘ ’ € • … ™ Š œ Ÿ ‰'],
    ['a → b ← c ↔ d ⇒ e', 'a -> b <- c <-> d => e'],
    ['✓ done ✔ ✗ ✘ ☐ ☑', 'OK done OK x x [ ] [x]'],
    ['x ≤ 3 ≥ 1 ≠ 2 − 4', 'x <= 3 >= 1 != 2 - 4'],
    ['Łódź, Kraków, Dvořák, Ærø, Şişli', 'Lódz, Kraków, Dvorák, Ærø, Sisli'],
    ['ﬁle Ｗｉｄｅ ①', 'file Wide 1'],
    ['日本語 한국어 中文', '??? ??? ??'],
    ['Привет мир', '?????? ???'],
    ['🚀 launch', '? launch'],
    ['family 👨‍👩‍👧 ok', 'family ??? ok'],
    ['thumbs 👍🏽', 'thumbs ??'],
    ['e\u0301 composed', 'é composed'],
    ['zero\u200bwidth\ufeff', 'zerowidth'],
    ['line\nbreak\r\ntab\tend', 'line break  tab end'],
    ['bell\u0007 c1\u0085 del\u007f', 'bell? c1  del?'],
    ['<script>alert("x")</script>', '<script>alert("x")</script>'],
  ];
  for (const [input, expected] of cases) assert.equal(toWinAnsi(input), expected, JSON.stringify(input));
});

test('missing values are empty and other values their text', () => {
  assert.equal(toWinAnsi(null), '');
  assert.equal(toWinAnsi(undefined), '');
  assert.equal(toWinAnsi(42), '42');
});

test('cutting counts whole characters', () => {
  const cases = [
    ['abc', 2, 'ab'],
    ['abc', 80, 'abc'],
    ['🚀🚀🚀', 2, '🚀🚀'],
    ['x'.repeat(100), 80, 'x'.repeat(80)],
    [null, 80, ''],
  ];
  for (const [text, count, expected] of cases) assert.equal(firstChars(text, count), expected, String(text));
});
