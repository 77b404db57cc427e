// The daily report PDF, written with jsPDF's Node build and read back with poppler.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { jsPDF } from 'jspdf';

import { buildDailyReport, reportFileName, reportUserName } from '../../page/assets/daily_report.js';
import { pdfInfo, pdfLines, placedTexts, savePdf } from './support/pdf_reader.js';

const DATE = '2026-12-17';

function history({ entries = [], categories = [], tickets = [], total } = {}) {
  return {
    entries,
    total_seconds: total ?? entries.reduce((sum, e) => sum + e.duration_seconds, 0),
    category_breakdown: categories,
    ticket_breakdown: tickets,
    date: DATE,
  };
}

function entry(n, extra = {}) {
  const minute = String(n % 60).padStart(2, '0');
  const hour = String(Math.floor(n / 60) % 24).padStart(2, '0');
  return { time: `${DATE} ${hour}:${minute}:00`, description: `entry ${String(n).padStart(3, '0')}`,
    category: 'Coding', ticket: null, duration_seconds: 30, ...extra };
}

function report(h, user = 'Developer') {
  const saved = savePdf(buildDailyReport(jsPDF, h, user, { locale: 'en-US' }));
  try {
    const info = pdfInfo(saved.file);
    const pages = Array.from({ length: info.pages }, (_, i) => pdfLines(saved.file, i + 1));
    return { info, lines: pdfLines(saved.file), placed: placedTexts(saved.bytes), page: (n) => pages[n - 1] };
  } finally {
    saved.remove();
  }
}

test('an empty day gives one A4 page with the headings and no rows', () => {
  const r = report(history());
  assert.equal(r.info.pages, 1);
  assert.match(r.info.pageSize, /^595\.28 x 841\.89 pts \(A4\)/);
  assert.deepEqual(r.lines, ['Quillmark Daily Report', `Date: ${DATE} | User: Developer`, 'Total Time: 0h 0m',
    'Category Breakdown', 'Detailed Timeline']);
});

test('each text has its size, grey level and place in millimetres', () => {
  const r = report(history({
    entries: [entry(545, { ticket: 'QM-7', duration_seconds: 90 }), entry(544, { category: 'Meeting' })],
    categories: [{ category: 'Coding', total_seconds: 90, count: 1 }, { category: 'Meeting', total_seconds: 30, count: 1 }],
    tickets: [{ ticket: 'QM-7', total_seconds: 90, count: 1 }],
  }), 'Ana');
  assert.deepEqual(r.placed.map(({ page, x, y, size, grey, text }) => [page, x, y, size, grey, text]), [
    [1, 20, 20, 20, 0, 'Quillmark Daily Report'],
    [1, 20, 30, 12, 100, `Date: ${DATE} | User: Ana`],
    [1, 20, 45, 14, 0, 'Total Time: 0h 2m'],
    [1, 20, 60, 14, 0, 'Category Breakdown'],
    [1, 20, 68, 10, 50, 'Coding: 2 min'],
    [1, 20, 74, 10, 50, 'Meeting: 1 min'],
    [1, 20, 90, 14, 0, 'Ticket Breakdown'],
    [1, 20, 98, 10, 50, 'QM-7: 2 min'],
    [1, 20, 114, 14, 0, 'Detailed Timeline'],
    [1, 20, 124, 9, 100, '09:05 AM (2m)'],
    [1, 50, 124, 9, 0, '[QM-7] Coding - entry 545'],
    [1, 20, 130, 9, 100, '09:04 AM (1m)'],
    [1, 50, 130, 9, 0, 'Meeting - entry 544'],
  ]);
  assert.equal(r.info.pages, 1);
});

test('totals and minutes round as the dialog does', () => {
  const cases = [
    { total: 3599, line: 'Total Time: 0h 59m' },
    { total: 3600, line: 'Total Time: 1h 0m' },
    { total: 7500, line: 'Total Time: 2h 5m' },
  ];
  for (const c of cases) assert.ok(report(history({ total: c.total })).lines.includes(c.line), String(c.total));

  const r = report(history({
    entries: [entry(1, { duration_seconds: 30 }), entry(2, { duration_seconds: 89 }), entry(3, { duration_seconds: 91 })],
    categories: [{ category: 'A', total_seconds: 89, count: 1 }, { category: 'B', total_seconds: 90, count: 1 }],
  }));
  const texts = r.placed.map((p) => p.text);
  for (const t of ['B: 2 min', 'A: 1 min', '12:01 AM (1m)', '12:02 AM (1m)', '12:03 AM (2m)']) {
    assert.ok(texts.includes(t), t);
  }
});

test('breakdowns come largest first and equal totals keep their order', () => {
  const r = report(history({
    categories: [{ category: 'Low', total_seconds: 30, count: 1 }, { category: 'First', total_seconds: 60, count: 2 },
      { category: 'High', total_seconds: 600, count: 20 }, { category: 'Second', total_seconds: 60, count: 2 }],
    tickets: [{ ticket: 'B-2', total_seconds: 30, count: 1 }, { ticket: 'A-1', total_seconds: 90, count: 3 }],
  }));
  assert.deepEqual(r.lines.slice(4, 11), ['High: 10 min', 'First: 1 min', 'Second: 1 min', 'Low: 1 min',
    'Ticket Breakdown', 'A-1: 2 min', 'B-2: 1 min']);
});

test('page breaks: 34 category rows on the first page, the 35th at 20 mm on the next', () => {
  const categories = Array.from({ length: 35 }, (_, i) => ({ category: `Cat${i + 1}`, total_seconds: 60, count: 1 }));
  const r = report(history({ categories }));
  const rows = r.placed.filter((p) => /^Cat\d/.test(p.text));
  assert.deepEqual([rows[0].page, rows[0].y], [1, 68]);
  assert.deepEqual([rows[33].page, rows[33].y], [1, 266]);
  assert.deepEqual([rows[34].page, rows[34].y, rows[34].size, rows[34].grey], [2, 20, 10, 50]);
  const timeline = r.placed.find((p) => p.text === 'Detailed Timeline');
  assert.deepEqual([timeline.page, timeline.y], [2, 36]);
  assert.equal(r.info.pages, 2);
});

test('headings move to a new page above their own heights', () => {
  const rows = (n) => Array.from({ length: n }, (_, i) => ({ category: `Cat${i + 1}`, total_seconds: 60, count: 1 }));
  const cases = [
    // 30 rows end at y 258: the timeline heading still fits (at most 260).
    { categories: 30, tickets: 0, heading: 'Detailed Timeline', at: [1, 258] },
    // 31 rows end at y 264: above 260, so the timeline heading opens page 2.
    { categories: 31, tickets: 0, heading: 'Detailed Timeline', at: [2, 20] },
    // 32 rows end at y 270: the ticket heading still fits (at most 270).
    { categories: 32, tickets: 1, heading: 'Ticket Breakdown', at: [1, 270] },
    { categories: 33, tickets: 1, heading: 'Ticket Breakdown', at: [2, 20] },
  ];
  for (const c of cases) {
    const tickets = rows(c.tickets).map((t) => ({ ticket: t.category, total_seconds: 60, count: 1 }));
    const r = report(history({ categories: rows(c.categories), tickets }));
    const heading = r.placed.find((p) => p.text === c.heading);
    assert.deepEqual([heading.page, heading.y], c.at, JSON.stringify(c));
    assert.equal(heading.size, 14);
    assert.equal(heading.grey, 0);
  }
});

test('a day with 200 entries spans five pages with every row once and in order', () => {
  const entries = Array.from({ length: 200 }, (_, i) => entry(200 - i));
  const r = report(history({ entries, categories: [{ category: 'Coding', total_seconds: 6000, count: 200 }] }));
  assert.equal(r.info.pages, 5);
  const rows = r.placed.filter((p) => p.x === 50);
  assert.deepEqual(rows.map((p) => p.text), entries.map((e) => `Coding - ${e.description}`));
  // First page: timeline rows from 94 mm to 280 mm; then 44 rows a page from 20 mm.
  const perPage = [1, 2, 3, 4, 5].map((n) => rows.filter((p) => p.page === n).length);
  assert.deepEqual(perPage, [32, 44, 44, 44, 36]);
  for (const p of rows) assert.ok(p.y >= 20 && p.y <= 280, JSON.stringify(p));
  assert.deepEqual(rows.filter((p) => p.page === 2).map((p) => p.y).slice(0, 2), [20, 26]);
  // Size and colour stay in force across pages.
  assert.ok(r.placed.filter((p) => p.page > 1).every((p) => p.size === 9 && p.grey === (p.x === 50 ? 0 : 100)));
  assert.deepEqual(r.page(5).slice(-1), ['12:01 AM (1m)   Coding - entry 001']);
  assert.equal(r.page(2)[0], '02:48 AM (1m)   Coding - entry 168');
});

test('descriptions are cut at 80 characters and never wrapped', () => {
  const long = 'x'.repeat(79) + 'YZ' + ' tail that must not show'.repeat(5);
  const astral = '語𝔸'.repeat(45);
  const r = report(history({ entries: [entry(1, { description: long }), entry(2, { description: astral }),
    entry(3, { description: 'short' })] }));
  const rows = r.placed.filter((p) => p.x === 50).map((p) => p.text);
  assert.deepEqual(rows, [`Coding - ${'x'.repeat(79)}Y`, `Coding - ${'?A'.repeat(40)}`, 'Coding - short']);
  assert.ok(!r.lines.some((l) => l.includes('must not show')));
  assert.equal(r.lines.filter((l) => l.includes('Coding - ')).length, 3);
});

test('text outside WinAnsi is replaced and the rest of the line stays intact', () => {
  const r = report(history({
    entries: [
      entry(1, { description: 'Fix → bug ✓ in 日本語 — “quoted” café € naïve', ticket: 'QM→1' }),
      entry(2, { description: 'Line one\nline two\ttabbed', category: 'Coding' }),
      entry(3, { description: '<img src=x onerror=alert(1)> & "quotes" (paren)' }),
      entry(4, { description: 'Emoji 🚀👨‍👩‍👧 end' }),
    ],
    categories: [{ category: 'Débogage ✓', total_seconds: 120, count: 4 }],
    tickets: [{ ticket: 'QM→1', total_seconds: 30, count: 1 }],
  }), 'Łukasz Żółć 李');
  const texts = r.placed.map((p) => p.text);
  assert.ok(texts.includes('[QM->1] Coding - Fix -> bug OK in ??? — “quoted” café € naïve'), texts.join('\n'));
  assert.ok(texts.includes('Coding - Line one line two tabbed'));
  assert.ok(texts.includes('Coding - <img src=x onerror=alert(1)> & "quotes" (paren)'));
  assert.ok(texts.includes('Coding - Emoji ???? end'));
  // poppler reads the same characters back.
  assert.ok(r.lines.includes(`Date: ${DATE} | User: Lukasz Zólc ?`), r.lines.join('\n'));
  assert.ok(r.lines.includes('Débogage OK: 2 min'));
  assert.ok(r.lines.includes('QM->1: 1 min'));
  assert.ok(r.lines.some((l) => l.endsWith('[QM->1] Coding - Fix -> bug OK in ??? — “quoted” café € naïve')));
  assert.ok(r.lines.some((l) => l.endsWith('Coding - <img src=x onerror=alert(1)> & "quotes" (paren)')));
});

test('entries without a readable time or ticket', () => {
  const r = report(history({ entries: [entry(1, { time: '' }), entry(2, { time: 'not a time', ticket: '' })] }));
  const texts = r.placed.map((p) => p.text);
  assert.deepEqual(texts.slice(-4), ['--:-- (1m)', 'Coding - entry 001', '--:-- (1m)', 'Coding - entry 002']);
});

test('clock times follow the locale', () => {
  const h = history({ entries: [entry(14 * 60 + 7)] });
  const cases = [['en-US', '02:07 PM (1m)'], ['de-DE', '14:07 (1m)'], ['en-GB', '14:07 (1m)']];
  for (const [locale, expected] of cases) {
    const saved = savePdf(buildDailyReport(jsPDF, h, 'Developer', { locale }));
    const texts = placedTexts(saved.bytes).map((p) => p.text);
    saved.remove();
    assert.ok(texts.includes(expected), `${locale}: ${texts.join(' | ')}`);
  }
});

test('file name and user name', () => {
  assert.equal(reportFileName(DATE), 'Quillmark_Report_2026-12-17.pdf');
  const cases = [[null, 'Developer'], [undefined, 'Developer'], [{}, 'Developer'], [{ display_name: '' }, 'Developer'],
    [{ display_name: null }, 'Developer'], [{ display_name: 'Ana' }, 'Ana']];
  for (const [user, expected] of cases) assert.equal(reportUserName(user), expected, JSON.stringify(user));
});
