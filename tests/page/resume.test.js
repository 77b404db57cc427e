// Monitoring across an end of the page's web process: the native side hears when
// monitoring goes on and off, and a page loaded again after such an end resumes it
// when the window asks (the "resume-monitoring" event), after its own start-up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openSettled, GOOGLE_SESSION } from './support/harness.js';

test('a Start that succeeds tells the native side, a failed one does not, Stop does', async () => {
  const qm = await openSettled({
    answers: {
      get_auth_session: GOOGLE_SESSION,
      check_ollama: (args, n, fake) => ({ online: Boolean(fake.data.online) }),
    },
  });
  try {
    await qm.click('startBtn');
    await qm.advance(3000);
    assert.equal(await qm.count('start_monitoring'), 0, 'not while the health wait goes on');
    await qm.setData('online', true);
    await qm.advance(1000);
    assert.equal(await qm.text('statStatus'), 'On');
    assert.equal(await qm.count('start_monitoring'), 1);
    assert.equal(await qm.count('stop_monitoring'), 0);

    await qm.click('stopBtn');
    await qm.settle();
    assert.equal(await qm.count('stop_monitoring'), 1);
    const names = await qm.names();
    assert.ok(names.indexOf('stop_monitoring') < names.indexOf('stop_server'), names.join(' '));

    await qm.setAnswers({ start_server: { __fail: 'llama-server not found at /x' } });
    await qm.click('startBtn');
    await qm.settle();
    assert.deepEqual((await qm.toasts()).at(-1), { kind: 'error', text: 'Error: llama-server not found at /x' });
    assert.equal(await qm.count('start_monitoring'), 1);
  } finally {
    await qm.close();
  }
});

test('a failing start_monitoring only logs: monitoring runs on', async () => {
  const qm = await openSettled({
    answers: { check_ollama: { online: true }, start_monitoring: { __fail: 'no agent' } },
  });
  try {
    await qm.click('startBtn');
    await qm.advance(1000);
    assert.equal(await qm.text('statStatus'), 'On');
    assert.ok(qm.consoleLines.includes('start_monitoring failed: no agent'), qm.consoleLines.join('\n'));
    await qm.advance(60_000);
    assert.equal(await qm.count('capture_context_snapshot'), 2);
  } finally {
    await qm.close();
  }
});

test('resume-monitoring runs Start after the page has started up, signed in, with the feed afresh', async () => {
  const qm = await openSettled({
    answers: {
      initialize_agent: (args, n, fake) => fake.hold('initialize_agent'),
      get_auth_session: GOOGLE_SESSION,
      check_ollama: { online: true },
      start_server: { status: 'already_running' },
    },
  });
  try {
    // Sent as the page loads: it waits for the page's own start-up.
    await qm.emit('resume-monitoring');
    await qm.advance(5000);
    assert.equal(await qm.count('start_server'), 0);
    await qm.release('initialize_agent', true);
    await qm.settle();
    assert.equal(await qm.hidden('mainApp'), false);
    assert.equal(await qm.count('start_server'), 1);
    const names = await qm.names();
    assert.ok(names.indexOf('get_auth_session') < names.indexOf('start_server'), names.join(' '));

    await qm.advance(1000);
    assert.equal(await qm.text('statStatus'), 'On');
    assert.equal(await qm.count('capture_context_snapshot'), 1);
    assert.equal(await qm.count('start_monitoring'), 1);
    assert.equal(await qm.text('statSent'), '1');
    const user = await qm.page.evaluate(() => document.querySelector('#activityList .feed-meta strong').textContent);
    assert.equal(user, 'Ada Lovelace');
    await qm.advance(60_000);
    assert.equal(await qm.count('capture_context_snapshot'), 2);
    assert.equal(await qm.text('statSent'), '2');
  } finally {
    await qm.close();
  }
});

test('without resume-monitoring a loaded page stays off', async () => {
  const qm = await openSettled({ answers: { get_auth_session: GOOGLE_SESSION, check_ollama: { online: true } } });
  try {
    await qm.advance(120_000);
    assert.equal(await qm.text('statStatus'), 'Off');
    assert.equal(await qm.count('start_server'), 0);
    assert.equal(await qm.count('capture_context_snapshot'), 0);
    assert.equal(await qm.count('start_monitoring'), 0);
  } finally {
    await qm.close();
  }
});
