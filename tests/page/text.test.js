// Cutting text for display: never inside a character the reader sees as one.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { cutText, firstChars } from '../../page/assets/text.js';

const FLAG = '🇩🇪';
const CODER = '👩‍💻';
const FAMILY = '👨‍👩‍👧‍👦';
const THUMB = '👍🏽';
const SCOTLAND = '🏴󠁧󠁢󠁳󠁣󠁴󠁿';
const E_ACUTE = 'e\u0301';
const KEYCAP = '1\uFE0F\u20E3';
const HANGUL = '\u1100\u1161\u11A8'; // 각 as three jamo

const CASES = [
  { name: 'short text', text: 'abc', count: 5, shown: 'abc' },
  { name: 'exactly the count', text: 'abcde', count: 5, shown: 'abcde' },
  { name: 'one more than the count', text: 'abcdef', count: 5, shown: 'abcde...' },
  { name: 'flag at the cut', text: `ab${FLAG}${FLAG}`, count: 3, shown: `ab${FLAG}...` },
  { name: 'flags counted whole', text: FLAG.repeat(3), count: 3, shown: FLAG.repeat(3) },
  { name: 'joined emoji at the cut', text: `ab${CODER}cd`, count: 3, shown: `ab${CODER}...` },
  { name: 'family at the cut', text: `${FAMILY}${FAMILY}`, count: 1, shown: `${FAMILY}...` },
  { name: 'skin tone at the cut', text: `a${THUMB}${THUMB}`, count: 2, shown: `a${THUMB}...` },
  { name: 'tag sequence flag at the cut', text: `${SCOTLAND}x`, count: 1, shown: `${SCOTLAND}...` },
  { name: 'combining mark at the cut', text: `caf${E_ACUTE}s`, count: 4, shown: `caf${E_ACUTE}...` },
  { name: 'keycap at the cut', text: `${KEYCAP}${KEYCAP}`, count: 1, shown: `${KEYCAP}...` },
  { name: 'jamo at the cut', text: `${HANGUL}${HANGUL}`, count: 1, shown: `${HANGUL}...` },
  { name: 'emoji after the cut', text: `abc${CODER}`, count: 3, shown: 'abc...' },
  { name: 'CRLF is one character', text: 'a\r\nb', count: 2, shown: 'a\r\n...' },
  { name: 'count zero', text: FLAG, count: 0, shown: '...' },
  { name: 'empty', text: '', count: 3, shown: '' },
  { name: 'null', text: null, count: 3, shown: '' },
  { name: 'undefined', text: undefined, count: 3, shown: '' },
  { name: 'a number', text: 123456, count: 3, shown: '123...' },
  // A letter under thousands of marks is one cluster, but the count still bounds it.
  { name: 'an endless cluster', text: `a${'\u0301'.repeat(10_000)}`, count: 5, shown: `a${'\u0301'.repeat(4)}...` },
];

test('cutText keeps whole characters up to the count, then the ellipsis', () => {
  for (const { name, text, count, shown } of CASES) assert.equal(cutText(text, count), shown, name);
});

test('firstChars walks only as far as it needs', () => {
  const long = `${CODER}${'x'.repeat(5_000_000)}`;
  const start = performance.now();
  for (let i = 0; i < 1_000; i += 1) assert.equal(firstChars(long, 2), `${CODER}x`);
  assert.ok(performance.now() - start < 5_000);
});

test('without a segmenter the cut falls back to code points', async () => {
  const segmenter = Intl.Segmenter;
  delete Intl.Segmenter;
  try {
    // A fresh copy of the module, loaded without the segmenter.
    const fallback = await import('../../page/assets/text.js?without-segmenter');
    assert.equal(fallback.cutText(`ab${FLAG}`, 3), 'ab\u{1F1E9}...');
    assert.equal(fallback.cutText('abcdef', 5), 'abcde...');
    assert.equal(fallback.cutText('😀😀', 2), '😀😀');
  } finally {
    Intl.Segmenter = segmenter;
  }
});
