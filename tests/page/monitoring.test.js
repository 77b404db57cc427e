// Monitoring: Start with the overlay and the health wait, the capture cycle every
// minute with its guard, Capture Now, Stop, Test Report and the feed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openSettled, fail, GOOGLE_SESSION, CLOCK_START } from './support/harness.js';

const feedItems = (qm) =>
  qm.page.evaluate(() =>
    Array.from(document.querySelectorAll('#activityList .feed-item')).map((item) => ({
      user: item.querySelector('.feed-meta strong').textContent,
      category: item.querySelector('.feed-category').textContent,
      description: item.querySelector('.feed-desc').textContent,
      italic: item.querySelector('.feed-desc em') !== null,
      ticket: item.querySelector('.ticket') ? item.querySelector('.ticket').textContent : null,
      time: item.querySelector('.feed-time').textContent,
    })),
  );

test('Start: overlay, server start, health wait, one cycle now and one every minute', async () => {
  const qm = await openSettled({
    answers: {
      get_auth_session: GOOGLE_SESSION,
      start_server: (args, n, fake) => fake.hold('start_server'),
      check_ollama: (args, n, fake) => ({ online: Boolean(fake.data.online) }),
    },
  });
  try {
    await qm.click('startBtn');
    await qm.settle();
    assert.equal(await qm.disabled('startBtn'), true);
    assert.equal((await qm.text('startBtn')).trim(), 'Starting Local Server...');
    assert.equal(await qm.hidden('setupOverlay'), false);
    assert.equal(await qm.page.evaluate(() => document.getElementById('setupProgress').style.width), '20%');
    assert.match(await qm.text('setupStatus'), /vision model/i);
    assert.equal(await qm.text('setupSubtext'), 'Preparing local server (first run downloads model)...');

    await qm.release('start_server', { status: 'started', message: 'ok' });
    await qm.settle();
    assert.equal(await qm.page.evaluate(() => document.getElementById('setupProgress').style.width), '60%');
    assert.equal(await qm.text('setupStatus'), 'Verifying Server...');
    assert.equal(await qm.text('setupSubtext'), 'Waiting for health check...');
    assert.ok(qm.consoleLines.some((l) => l.startsWith('Server Start Result:')));

    const before = await qm.count('check_ollama');
    await qm.advance(3000);
    assert.equal(await qm.count('check_ollama'), before + 3);
    assert.equal(await qm.count('capture_context_snapshot'), 0);
    await qm.setData('online', true);
    await qm.advance(1000);
    assert.equal(await qm.hidden('setupOverlay'), true);
    assert.equal(await qm.text('statStatus'), 'On');
    assert.equal(await qm.page.evaluate(() => getComputedStyle(document.getElementById('statStatus')).color), 'rgb(22, 163, 74)');
    assert.equal(await qm.disabled('startBtn'), false);
    assert.equal((await qm.text('startBtn')).trim(), '▶ Start');
    assert.equal(await qm.count('capture_context_snapshot'), 1);
    assert.equal(await qm.count('save_activity'), 1);
    const toasts = await qm.toasts();
    assert.deepEqual(toasts.map((t) => t.text), ['Local AI Server Ready', 'Activity synced']);
    assert.equal(await qm.text('ollamaStatus'), 'Local Server Ready');

    await qm.advance(60_000);
    assert.equal(await qm.count('capture_context_snapshot'), 2);
    await qm.advance(120_000);
    assert.equal(await qm.count('capture_context_snapshot'), 4);
    assert.equal(await qm.text('statSent'), '4');
  } finally {
    await qm.close();
  }
});

test('the health wait gives up after 900 checks one second apart', async () => {
  const qm = await openSettled({ answers: { check_ollama: { online: false } } });
  try {
    await qm.advance(500);
    await qm.click('startBtn');
    await qm.settle();
    const checksAt = async () => (await qm.calls('check_ollama')).map((c) => c.at);
    await qm.advance(899_999);
    assert.deepEqual(await qm.toasts(), []);
    assert.equal(await qm.hidden('setupOverlay'), false);
    await qm.advance(1);
    const toasts = await qm.toasts();
    assert.deepEqual(toasts, [{ kind: 'error', text: 'Error: Server started but did not respond to health check' }]);
    assert.equal(await qm.hidden('setupOverlay'), true);
    assert.ok(qm.consoleLines.includes('Start Failed: Server started but did not respond to health check'));
    assert.equal(await qm.text('statStatus'), 'Off');
    assert.equal(await qm.disabled('startBtn'), false);
    // 900 health checks, each a second after the one before, beside the 30-second status checks.
    const health = (await checksAt()).filter((at) => (at - CLOCK_START) % 30_000 !== 0);
    assert.deepEqual(health.slice(0, 2), [CLOCK_START + 1500, CLOCK_START + 2500]);
    assert.equal(health.length, 900);
    assert.equal(await qm.count('capture_context_snapshot'), 0);
  } finally {
    await qm.close();
  }
});

const START_FAILURES = [
  {
    name: 'an unexpected status',
    answer: { status: 'weird', pid: 7 },
    toast: 'Error: Unexpected server status: {"status":"weird","pid":7}',
  },
  { name: 'a failing start_server', answer: { __fail: 'llama-server not found at /x' }, toast: 'Error: llama-server not found at /x' },
];

for (const { name, answer, toast } of START_FAILURES) {
  test(`Start with ${name} ends with the error toast and leaves monitoring off`, async () => {
    const qm = await openSettled({ answers: { start_server: answer } });
    try {
      await qm.click('startBtn');
      await qm.settle();
      assert.deepEqual(await qm.toasts(), [{ kind: 'error', text: toast }]);
      assert.equal(await qm.hidden('setupOverlay'), true);
      assert.equal(await qm.disabled('startBtn'), false);
      assert.equal((await qm.text('startBtn')).trim(), '▶ Start');
      assert.equal(await qm.count('check_ollama'), 0);
      await qm.advance(120_000);
      assert.equal(await qm.count('capture_context_snapshot'), 0);
    } finally {
      await qm.close();
    }
  });
}

test('already_running counts as started; Start twice leaves one timer; Stop ends it', async () => {
  const qm = await openSettled({ answers: { start_server: { status: 'already_running' }, check_ollama: { online: true } } });
  try {
    await qm.click('startBtn');
    await qm.advance(1000);
    await qm.click('startBtn');
    await qm.advance(1000);
    assert.equal(await qm.count('capture_context_snapshot'), 2);
    await qm.advance(60_000);
    assert.equal(await qm.count('capture_context_snapshot'), 3);
    await qm.click('stopBtn');
    await qm.settle();
    assert.equal(await qm.text('statStatus'), 'Off');
    assert.equal(await qm.page.evaluate(() => document.getElementById('statStatus').classList.contains('on')), false);
    assert.equal(await qm.count('stop_server'), 1);
    assert.ok((await qm.toasts()).some((t) => t.text === 'Server Stopped'));
    await qm.advance(300_000);
    assert.equal(await qm.count('capture_context_snapshot'), 3);
  } finally {
    await qm.close();
  }
});

test('Stop when nothing runs, with a failing stop_server, only logs', async () => {
  const qm = await openSettled({ answers: { stop_server: fail('no server') } });
  try {
    await qm.click('stopBtn');
    await qm.settle();
    assert.ok(qm.consoleLines.includes('Failed to stop server: no server'));
    assert.deepEqual(await qm.toasts(), []);
    assert.equal(await qm.text('statStatus'), 'Off');
  } finally {
    await qm.close();
  }
});

test('two quick clicks on Capture Now run one cycle; the second only logs', async () => {
  const qm = await openSettled({ answers: { capture_context_snapshot: (args, n, fake) => fake.hold('capture') } });
  try {
    await qm.click('captureBtn');
    await qm.click('captureBtn');
    await qm.settle();
    assert.equal(await qm.count('capture_context_snapshot'), 1);
    assert.equal(await qm.text('captureBtn'), '🔄 Syncing...');
    assert.ok(qm.consoleLines.includes('[Sync] Already syncing, skipping this cycle'));
    assert.ok(qm.consoleLines.includes('[Agent] Taking Context Snapshot (background)...'));
    await qm.release('capture', { description: 'Reading the docs of a very long library function name here', category: 'Research' });
    await qm.settle();
    assert.ok(qm.consoleLines.includes('[Agent] Snapshot ready: Reading the docs of a very long library function n...'));
    assert.equal(await qm.text('captureBtn'), '📸 Capture Now');
    assert.equal(await qm.text('statSent'), '1');
    const items = await feedItems(qm);
    assert.equal(items.length, 1);
    assert.equal(items[0].user, 'Developer');
    assert.equal(items[0].category, 'Research');
    assert.match(items[0].time, /^\d{1,2}:\d{2}:\d{2}( [AP]M)?$/);
  } finally {
    await qm.close();
  }
});

const TASK_CHOICES = [
  { name: 'Select Task...', select: '', manual: null, sent: { userTask: 'General', jiraTicket: null }, toast: 'Activity synced', badge: null },
  {
    name: 'General / No Ticket',
    select: 'General',
    manual: null,
    sent: { userTask: 'General / No Ticket', jiraTicket: 'General' },
    toast: 'Activity synced → General',
    badge: 'General',
  },
  { name: 'manual, empty', select: 'MANUAL', manual: '', sent: { userTask: 'Manual Work', jiraTicket: null }, toast: 'Activity synced', badge: null },
  {
    name: 'manual, typed',
    select: 'MANUAL',
    manual: 'Pairing on <b>auth</b>',
    sent: { userTask: 'Pairing on <b>auth</b>', jiraTicket: null },
    toast: 'Activity synced',
    badge: null,
  },
  {
    name: 'an issue',
    select: 'QM-7',
    manual: null,
    sent: { userTask: '[QM-7] Fix <script>', jiraTicket: 'QM-7' },
    toast: 'Activity synced → QM-7',
    badge: 'QM-7',
  },
];

for (const { name, select, manual, sent, toast, badge } of TASK_CHOICES) {
  test(`a cycle with the task "${name}"`, async () => {
    const qm = await openSettled({
      answers: {
        get_auth_session: { ...GOOGLE_SESSION, provider: 'jira' },
        fetch_jira_tasks: [{ key: 'QM-7', summary: 'Fix <script>', status: 'To Do' }],
      },
    });
    try {
      await qm.page.selectOption('#jiraSelect', select);
      assert.equal(await qm.hidden('manualTask'), select !== 'MANUAL');
      if (manual !== null) await qm.page.fill('#manualTask', manual);
      await qm.click('captureBtn');
      await qm.settle();
      const [capture] = await qm.calls('capture_context_snapshot');
      assert.deepEqual(capture.args, sent);
      const [save] = await qm.calls('save_activity');
      assert.deepEqual(save.args, { description: 'Editing main.cpp in the editor', activityType: 'Coding', jiraTicket: sent.jiraTicket });
      assert.deepEqual(await qm.toasts(), [{ kind: 'success', text: toast }]);
      const [item] = await feedItems(qm);
      assert.equal(item.ticket, badge);
      assert.equal(item.user, 'Ada Lovelace');
      await qm.advance(2400);
      assert.equal((await qm.toasts()).length, 1);
      await qm.advance(500);
      assert.equal((await qm.toasts()).length, 0);
    } finally {
      await qm.close();
    }
  });
}

const DESCRIPTIONS = [
  { name: '900 characters', description: 'a'.repeat(900), shown: 'a'.repeat(900), italic: false },
  { name: '901 characters', description: 'b'.repeat(901), shown: `${'b'.repeat(900)}...`, italic: false },
  { name: 'blank', description: '  \n ', shown: 'No output from AI model', italic: true },
  { name: 'markup', description: ' <img src=x onerror="window.__x=1"><b>bold</b> ', shown: '<img src=x onerror="window.__x=1"><b>bold</b>', italic: false },
  { name: 'line breaks', description: 'one\ntwo', shown: 'one\ntwo', italic: false },
  { name: 'emoji at the cut', description: `${'c'.repeat(899)}😀😀`, shown: `${'c'.repeat(899)}😀...`, italic: false },
];

for (const { name, description, shown, italic } of DESCRIPTIONS) {
  test(`a feed item with a ${name} description`, async () => {
    const qm = await openSettled({ answers: { capture_context_snapshot: { description, category: '' } } });
    try {
      await qm.click('captureBtn');
      await qm.settle();
      const [item] = await feedItems(qm);
      assert.equal(item.description, shown);
      assert.equal(item.italic, italic);
      assert.equal(item.category, 'Unknown');
      assert.equal(await qm.page.evaluate(() => document.querySelectorAll('#activityList img, #activityList b').length), 0);
      assert.equal(await qm.page.evaluate(() => window.__x), undefined);
    } finally {
      await qm.close();
    }
  });
}

test('new feed items go on top; the placeholder goes away', async () => {
  const qm = await openSettled({
    answers: { capture_context_snapshot: (args, n) => ({ description: `cycle ${n}`, category: 'Coding' }) },
  });
  try {
    for (let i = 0; i < 3; i += 1) {
      await qm.click('captureBtn');
      await qm.settle();
    }
    assert.deepEqual((await feedItems(qm)).map((i) => i.description), ['cycle 3', 'cycle 2', 'cycle 1']);
    assert.equal(await qm.page.evaluate(() => document.querySelector('#activityList .feed-empty')), null);
    assert.equal(await qm.text('statSent'), '3');
  } finally {
    await qm.close();
  }
});

const CYCLE_FAILURES = [
  { name: 'snapshot', answers: { capture_context_snapshot: fail('Capture failed: no screen') }, error: 'Capture failed: no screen', saves: 0 },
  { name: 'save', answers: { save_activity: fail('Agent not initialized') }, error: 'Agent not initialized', saves: 1 },
];

for (const { name, answers, error, saves } of CYCLE_FAILURES) {
  test(`a failing ${name} leaves no item and no count, shows its error, and the next cycle runs`, async () => {
    const qm = await openSettled({ answers });
    try {
      await qm.click('captureBtn');
      await qm.settle();
      assert.ok(qm.consoleLines.includes(`[Sync] Error: ${error}`), qm.consoleLines.join('\n'));
      assert.ok(qm.consoleLines.includes(`[Agent] Sync error: ${error}`));
      assert.equal(await qm.count('save_activity'), saves);
      assert.equal(await qm.text('statSent'), '0');
      assert.equal(await qm.text('activityList'), 'No activity yet');
      assert.deepEqual(await qm.toasts(), [{ kind: 'error', text: `Error: ${error}` }]);
      assert.equal(await qm.text('captureBtn'), '📸 Capture Now');
      await qm.click('captureBtn');
      await qm.settle();
      assert.equal(await qm.count('capture_context_snapshot'), 2);
    } finally {
      await qm.close();
    }
  });
}

// Every toast shown from now on, also those gone again: {kind, text} in order.
const recordToasts = (qm) =>
  qm.page.evaluate(() => {
    window.__toastsShown = [];
    new MutationObserver((changes) => {
      for (const change of changes) {
        for (const node of change.addedNodes) {
          window.__toastsShown.push({
            kind: node.classList.contains('toast-error') ? 'error' : 'success',
            text: node.querySelector('.toast-message').textContent,
          });
        }
      }
    }).observe(document.getElementById('toastContainer'), { childList: true });
  });
const toastsShown = (qm) => qm.page.evaluate(() => window.__toastsShown);

test('a capture failing every minute shows its error once, every failed Capture Now again, and after a success once more', async () => {
  const error = 'Failed to capture screen: the desktop portal offers no screenshot';
  const qm = await openSettled({
    answers: {
      check_ollama: { online: true },
      capture_context_snapshot: (args, n, fake) =>
        fake.data.capturing ? { description: 'Reading the logs', category: 'Research' } : { __fail: fake.data.error },
    },
  });
  try {
    await qm.setData('error', error);
    await recordToasts(qm);
    const failures = () => toastsShown(qm).then((shown) => shown.filter((t) => t.kind === 'error'));

    // Start: its first cycle fails at once, then one every minute; one toast for all of them.
    await qm.click('startBtn');
    await qm.advance(1000);
    assert.equal(await qm.count('capture_context_snapshot'), 1);
    await qm.advance(5 * 60_000);
    assert.equal(await qm.count('capture_context_snapshot'), 6);
    assert.deepEqual(await failures(), [{ kind: 'error', text: `Error: ${error}` }]);
    assert.equal(await qm.text('statSent'), '0');
    assert.equal(qm.consoleLines.filter((l) => l === `[Sync] Error: ${error}`).length, 6);

    // Each Capture Now that fails shows it, between the silent minutes too.
    await qm.click('captureBtn');
    await qm.settle();
    await qm.advance(60_000);
    await qm.click('captureBtn');
    await qm.settle();
    assert.equal(await qm.count('capture_context_snapshot'), 9);
    assert.equal((await failures()).length, 3);

    // A success, then failures again: one more toast for the new run.
    await qm.setData('capturing', true);
    await qm.advance(60_000);
    assert.equal(await qm.text('statSent'), '1');
    await qm.setData('capturing', false);
    await qm.advance(3 * 60_000);
    assert.equal(await qm.count('capture_context_snapshot'), 13);
    assert.equal((await failures()).length, 4);

    // A second Start shows the next failure again.
    await qm.click('startBtn');
    await qm.advance(1000);
    await qm.advance(2 * 60_000);
    assert.equal((await failures()).length, 5);
    assert.deepEqual((await failures()).map((t) => t.text), Array(5).fill(`Error: ${error}`));
  } finally {
    await qm.close();
  }
});

test('Test Report shows the sync report, or its failure, in the message box', async () => {
  const qm = await openSettled({ answers: { force_sync_now: (args, n, fake) => fake.hold('sync') } });
  try {
    await qm.click('testReportBtn');
    await qm.settle();
    assert.equal(await qm.text('testReportBtn'), 'Generating...');
    assert.equal(await qm.disabled('testReportBtn'), true);
    await qm.release('sync', 'Synced 3 reports');
    await qm.settle();
    assert.deepEqual(qm.dialogs, ['Report Generated:\nSynced 3 reports']);
    assert.equal(await qm.text('testReportBtn'), '🧪 Test Report');
    assert.equal(await qm.disabled('testReportBtn'), false);
    await qm.click('testReportBtn');
    await qm.settle();
    await qm.releaseWithFailure('sync', 'Sync failed: 401 Unauthorized');
    await qm.settle();
    assert.deepEqual(qm.dialogs, ['Report Generated:\nSynced 3 reports', 'Report Failed: Sync failed: 401 Unauthorized']);
  } finally {
    await qm.close();
  }
});

test('the status line follows the server every 30 seconds; a failing check changes nothing', async () => {
  const qm = await openSettled({
    answers: { check_ollama: (args, n, fake) => (fake.data.fail ? fake.hold('never') : { online: Boolean(fake.data.online) }) },
  });
  try {
    await qm.advance(30_000);
    assert.equal(await qm.text('ollamaStatus'), 'Server Offline');
    await qm.setData('online', true);
    await qm.advance(30_000);
    assert.equal(await qm.text('ollamaStatus'), 'Local Server Ready');
    await qm.setAnswers({ check_ollama: { __fail: 'timeout' } });
    await qm.advance(30_000);
    assert.equal(await qm.text('ollamaStatus'), 'Local Server Ready');
    assert.ok(qm.consoleLines.includes('timeout'));
  } finally {
    await qm.close();
  }
});
