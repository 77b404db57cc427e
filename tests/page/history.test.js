// The history dialog and the daily report export in Chromium, against the fake bridge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { openSettled, fail, GOOGLE_SESSION } from './support/harness.js';

const DATE = '2026-12-17';

const HISTORY = {
  entries: [
    { time: `${DATE} 14:07:09`, description: 'Reviewed the parser change', category: 'CodeReview', ticket: 'QM-12', duration_seconds: 30 },
    { time: `${DATE} 09:05:00`, description: 'Wrote tests', category: 'Testing', ticket: null, duration_seconds: 89 },
    { time: `${DATE} 08:00:00`, description: 'Standup', category: 'Meeting', ticket: 'General', duration_seconds: 7381 },
  ],
  total_seconds: 7500,
  category_breakdown: [
    { category: 'CodeReview', total_seconds: 30, count: 1 },
    { category: 'Testing', total_seconds: 89, count: 1 },
    { category: 'Meeting', total_seconds: 7381, count: 1 },
  ],
  ticket_breakdown: [
    { ticket: 'QM-12', total_seconds: 30, count: 1 },
    { ticket: 'General', total_seconds: 7381, count: 1 },
  ],
  date: DATE,
};

const HOSTILE = '<img src=x onerror="window.__pwned=1"><b>bold</b><script>window.__pwned=2</script> & &amp;';

async function openDialog(qm) {
  await qm.click('historyBtn');
  await qm.settle();
}

// The dialog's content as the user reads it.
function dialog(qm) {
  return qm.page.evaluate(() => {
    const body = document.getElementById('historyBody');
    const texts = (selector) => Array.from(body.querySelectorAll(selector)).map((n) => n.textContent.trim());
    return {
      text: body.textContent.trim(),
      sections: texts('h3'),
      total: texts('.history-total')[0],
      label: texts('.history-summary-label')[0],
      date: texts('.history-date')[0],
      rows: Array.from(body.querySelectorAll('.history-row')).map((row) => [
        row.querySelector('.history-row-name').textContent,
        row.querySelector('.history-row-minutes').textContent,
        row.querySelector('.history-bar-fill').style.width,
      ]),
      items: Array.from(body.querySelectorAll('.timeline-item')).map((item) => ({
        time: item.querySelector('.timeline-time').textContent,
        duration: item.querySelector('.timeline-duration').textContent,
        category: item.querySelector('.timeline-category').textContent,
        ticket: item.querySelector('.timeline-ticket')?.textContent ?? null,
        description: item.querySelector('.timeline-desc').textContent,
      })),
      elements: body.querySelectorAll('img, b, script').length,
    };
  });
}

// The clock time the page's locale gives for hours and minutes.
function localClock(qm, hour, minute) {
  return qm.page.evaluate(([h, m]) => new Date(2026, 11, 17, h, m).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' }), [hour, minute]);
}

async function exportPdf(qm) {
  const downloads = [];
  const onDownload = (download) => downloads.push(download);
  qm.page.on('download', onDownload);
  await qm.click('exportPdfBtn');
  for (let i = 0; i < 20 && downloads.length === 0; i += 1) {
    await qm.advance(100);
    await qm.settle();
  }
  qm.page.off('download', onDownload);
  return downloads[0] ?? null;
}

async function pdfText(download) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-download-'));
  try {
    const file = path.join(dir, download.suggestedFilename());
    await download.saveAs(file);
    return execFileSync('pdftotext', ['-layout', file, '-'], { encoding: 'utf8' });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('the dialog opens hidden-first, loads today and shows totals, breakdowns and the timeline', async () => {
  const qm = await openSettled({ answers: { get_today_history: HISTORY } });
  try {
    assert.equal(await qm.hidden('historyModal'), true);
    assert.equal(await qm.count('get_today_history'), 0);
    await openDialog(qm);
    assert.equal(await qm.hidden('historyModal'), false);
    assert.equal(await qm.count('get_today_history'), 1);
    const d = await dialog(qm);
    assert.equal(d.label, 'Total Time Today');
    assert.equal(d.total, '2h 5m');
    assert.equal(d.date, DATE);
    assert.deepEqual(d.sections, ['Activity Breakdown', 'Ticket Breakdown', 'Timeline']);
    assert.deepEqual(d.rows, [
      ['Meeting', '123 min', '100%'],
      ['Testing', '1 min', '1%'],
      ['CodeReview', '1 min', '0%'],
      ['General', '123 min', '100%'],
      ['QM-12', '1 min', '0%'],
    ]);
    assert.deepEqual(d.items, [
      { time: await localClock(qm, 14, 7), duration: '1m', category: 'CodeReview', ticket: 'QM-12', description: 'Reviewed the parser change' },
      { time: await localClock(qm, 9, 5), duration: '1m', category: 'Testing', ticket: null, description: 'Wrote tests' },
      { time: await localClock(qm, 8, 0), duration: '123m', category: 'Meeting', ticket: 'General', description: 'Standup' },
    ]);
    assert.match(d.items[0].time, /^\d\d:\d\d/);
    assert.deepEqual(qm.pageErrors, []);
  } finally {
    await qm.close();
  }
});

test('totals, minutes and the empty day', async () => {
  const cases = [
    { total: 3599, shown: '0h 59m' },
    { total: 3600, shown: '1h 0m' },
    { total: 7500, shown: '2h 5m' },
  ];
  const qm = await openSettled({ answers: { get_today_history: HISTORY } });
  try {
    for (const c of cases) {
      await qm.setAnswers({ get_today_history: { ...HISTORY, total_seconds: c.total } });
      await openDialog(qm);
      assert.equal((await dialog(qm)).total, c.shown, String(c.total));
    }
    await qm.setAnswers({
      get_today_history: {
        ...HISTORY,
        category_breakdown: [{ category: 'A', total_seconds: 89, count: 1 }, { category: 'B', total_seconds: 90, count: 1 }],
        ticket_breakdown: [],
      },
    });
    await openDialog(qm);
    const d = await dialog(qm);
    assert.deepEqual(d.rows.map((r) => r.slice(0, 2)), [['B', '2 min'], ['A', '1 min']]);
    assert.deepEqual(d.sections, ['Activity Breakdown', 'Timeline']);

    await qm.setAnswers({ get_today_history: { entries: [], total_seconds: 0, category_breakdown: [], ticket_breakdown: [], date: DATE } });
    await openDialog(qm);
    assert.equal((await dialog(qm)).text, 'No activity recorded today');
  } finally {
    await qm.close();
  }
});

test('markup in outside texts shows as characters', async () => {
  const hostile = {
    entries: [{ time: `${DATE} 10:00:00`, description: HOSTILE, category: `<i>${HOSTILE}</i>`, ticket: `<b>T-1</b>`, duration_seconds: 60 }],
    total_seconds: 60,
    category_breakdown: [{ category: `<i>${HOSTILE}</i>`, total_seconds: 60, count: 1 }],
    ticket_breakdown: [{ ticket: '<b>T-1</b>', total_seconds: 60, count: 1 }],
    date: '<img src=x onerror="window.__pwned=3">',
  };
  const qm = await openSettled({ answers: { get_today_history: hostile } });
  try {
    await openDialog(qm);
    const d = await dialog(qm);
    assert.equal(d.elements, 0);
    assert.equal(d.items[0].description, HOSTILE);
    assert.equal(d.items[0].category, `<i>${HOSTILE}</i>`);
    assert.equal(d.items[0].ticket, '<b>T-1</b>');
    assert.equal(d.date, '<img src=x onerror="window.__pwned=3">');
    assert.deepEqual(d.rows.map((r) => r[0]), [`<i>${HOSTILE}</i>`, '<b>T-1</b>']);

    await qm.setAnswers({ get_today_history: fail('store <b>locked</b> <img src=x onerror="window.__pwned=4">') });
    await openDialog(qm);
    const failed = await dialog(qm);
    assert.equal(failed.text, 'Failed to load history: store <b>locked</b> <img src=x onerror="window.__pwned=4">');
    assert.equal(failed.elements, 0);
    await qm.advance(1000);
    assert.equal(await qm.page.evaluate(() => window.__pwned), undefined);
  } finally {
    await qm.close();
  }
});

// An answer of 800 tokens: the seven lines of the description template, each long.
const LONG_ANSWER = ['APP', 'WINDOW TITLE', 'VISIBLE CONTENT', 'FILES OR URLS', 'CURRENT ACTION', 'PROGRESS', 'NEXT STEP']
  .map((name, i) => `${name}: ${`line ${i + 1} of the answer, `.repeat(22)}end of line ${i + 1}`)
  .join('\n');

test('the timeline shows each description whole; only one past the capture bound is cut, with an ellipsis', async () => {
  const pair = '\u{1F600}';
  const LIMIT = 64 * 1024;
  assert.ok(LONG_ANSWER.length > 3400 && LONG_ANSWER.length < 3600, `${LONG_ANSWER.length}`);
  const cases = [
    { name: 'short', description: 'Wrote tests', shown: 'Wrote tests' },
    { name: 'an answer of about 3,500 characters', description: LONG_ANSWER, shown: LONG_ANSWER },
    { name: 'exactly the bound', description: 'a'.repeat(LIMIT), shown: 'a'.repeat(LIMIT) },
    { name: 'one over', description: 'b'.repeat(LIMIT + 1), shown: `${'b'.repeat(LIMIT)}…` },
    { name: 'a stored row of 100,000', description: 'c'.repeat(100_000), shown: `${'c'.repeat(LIMIT)}…` },
    { name: 'a pair across the cut', description: `${'d'.repeat(LIMIT - 1)}${pair}tail`, shown: `${'d'.repeat(LIMIT - 1)}…` },
  ];
  const entries = cases.map((c, i) => ({ ...HISTORY.entries[0], time: `${DATE} 10:0${i}:00`, description: c.description }));
  const qm = await openSettled({ answers: { get_today_history: { ...HISTORY, entries } } });
  try {
    await openDialog(qm);
    const shown = (await dialog(qm)).items.map((item) => item.description);
    cases.forEach((c, i) => assert.equal(shown[i], c.shown, c.name));
    // The long answer stands whole on the screen too: no line of it is clipped.
    const layout = await qm.page.evaluate(() => {
      const desc = document.querySelectorAll('#historyBody .timeline-desc')[1];
      desc.scrollIntoView();
      return { clipped: desc.scrollHeight > desc.clientHeight + 1, height: desc.clientHeight, line: parseFloat(getComputedStyle(desc).lineHeight) || 18 };
    });
    assert.equal(layout.clipped, false, JSON.stringify(layout));
    assert.ok(layout.height >= 7 * layout.line, JSON.stringify(layout));
    // The daily report keeps its own rule: the first 80 characters of the whole text.
    const download = await exportPdf(qm);
    assert.ok(download);
    const text = await pdfText(download);
    assert.ok(text.includes('c'.repeat(80)));
    assert.ok(!text.includes('c'.repeat(81)));
    assert.deepEqual(qm.pageErrors, []);
  } finally {
    await qm.close();
  }
});

test('closing: the close button and the backdrop hide the dialog, a click inside does not', async () => {
  const qm = await openSettled({ answers: { get_today_history: HISTORY } });
  try {
    await openDialog(qm);
    await qm.page.evaluate(() => document.querySelector('#historyModal .modal-box').click());
    assert.equal(await qm.hidden('historyModal'), false);
    await qm.page.evaluate(() => document.getElementById('historyBody').click());
    assert.equal(await qm.hidden('historyModal'), false);
    await qm.page.evaluate(() => document.getElementById('historyModal').click());
    assert.equal(await qm.hidden('historyModal'), true);
    await openDialog(qm);
    await qm.click('closeHistoryBtn');
    assert.equal(await qm.hidden('historyModal'), true);
    // Each opening loads anew; hiding sends nothing.
    assert.equal(await qm.count('get_today_history'), 2);
  } finally {
    await qm.close();
  }
});

test('while loading the body shows a spinner and "Loading history..."; a late answer of an earlier opening is not shown', async () => {
  const qm = await openSettled({ answers: { get_today_history: (args, n, fake) => fake.hold('get_today_history') } });
  try {
    await openDialog(qm);
    assert.equal((await dialog(qm)).text, 'Loading history...');
    assert.equal(await qm.page.evaluate(() => document.querySelectorAll('#historyBody .spinner').length), 1);
    await qm.click('closeHistoryBtn');
    await openDialog(qm);
    assert.equal(await qm.heldCount('get_today_history'), 2);
    await qm.release('get_today_history', { ...HISTORY, total_seconds: 60 });
    await qm.settle();
    assert.equal((await dialog(qm)).text, 'Loading history...');
    await qm.release('get_today_history', HISTORY);
    await qm.settle();
    assert.equal((await dialog(qm)).total, '2h 5m');
  } finally {
    await qm.close();
  }
});

test('a failing history shows the error and leaves the page usable; the export keeps the last good history', async () => {
  const qm = await openSettled({ answers: { get_today_history: fail('Agent not initialized') } });
  try {
    await openDialog(qm);
    assert.equal((await dialog(qm)).text, 'Failed to load history: Agent not initialized');
    // Before any history was loaded the export does nothing.
    assert.equal(await exportPdf(qm), null);
    assert.deepEqual(await qm.toasts(), []);
    await qm.click('closeHistoryBtn');
    assert.equal(await qm.hidden('historyModal'), true);

    await qm.setAnswers({ get_today_history: HISTORY });
    await openDialog(qm);
    assert.equal((await dialog(qm)).total, '2h 5m');
    await qm.setAnswers({ get_today_history: fail('database is locked') });
    await openDialog(qm);
    assert.equal((await dialog(qm)).text, 'Failed to load history: database is locked');
    const download = await exportPdf(qm);
    assert.ok(download, 'a download');
    assert.equal(download.suggestedFilename(), `Quillmark_Report_${DATE}.pdf`);
    const text = await pdfText(download);
    assert.match(text, /Total Time: 2h 5m/);
    assert.deepEqual(await qm.toasts(), [{ kind: 'success', text: 'PDF Exported successfully' }]);
    assert.deepEqual(qm.pageErrors, []);
  } finally {
    await qm.close();
  }
});

test('the PDF follows the dialog: breakdowns largest first, the signed-in user, the file name', async () => {
  const qm = await openSettled({ answers: { get_today_history: HISTORY, get_auth_session: GOOGLE_SESSION } });
  try {
    await openDialog(qm);
    const download = await exportPdf(qm);
    assert.equal(download.suggestedFilename(), `Quillmark_Report_${DATE}.pdf`);
    const lines = (await pdfText(download)).split('\n').map((l) => l.trim().replace(/\s+/g, ' ')).filter(Boolean);
    assert.deepEqual(lines.slice(0, 12), [
      'Quillmark Daily Report',
      `Date: ${DATE} | User: Ada Lovelace`,
      'Total Time: 2h 5m',
      'Category Breakdown',
      'Meeting: 123 min',
      'Testing: 1 min',
      'CodeReview: 1 min',
      'Ticket Breakdown',
      'General: 123 min',
      'QM-12: 1 min',
      'Detailed Timeline',
      `${await localClock(qm, 14, 7)} (1m) [QM-12] CodeReview - Reviewed the parser change`,
    ]);
    // The library came from the page's own files.
    assert.ok(qm.server.requests.includes('/assets/vendor/jspdf.umd.min.js'));
    assert.deepEqual(qm.outside, []);
  } finally {
    await qm.close();
  }
});

test('without a signed-in user the report names "Developer"', async () => {
  const qm = await openSettled({ answers: { get_today_history: HISTORY } });
  try {
    await openDialog(qm);
    const text = await pdfText(await exportPdf(qm));
    assert.match(text, new RegExp(`Date: ${DATE} \\| User: Developer`));
  } finally {
    await qm.close();
  }
});
