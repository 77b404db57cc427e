// While Start waits for a server that never answers its health check, the overlay
// shows the wait and a person can still use Stop, Capture Now and the other buttons.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openSettled, GOOGLE_SESSION } from './support/harness.js';

// Ids of the enabled, shown buttons of the main screen whose centre, once scrolled
// into view, is not the button itself (or something inside it).
const coveredButtons = (qm) =>
  qm.page.evaluate(() => {
    const covered = [];
    for (const button of document.querySelectorAll('#mainApp button')) {
      if (button.disabled || button.getClientRects().length === 0) continue;
      button.scrollIntoView({ block: 'center' });
      const box = button.getBoundingClientRect();
      const top = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
      if (!top || !button.contains(top)) covered.push(`${button.id} under ${top ? top.id || top.className : 'nothing'}`);
    }
    window.scrollTo(0, 0);
    return covered;
  });

// The newest toast once it has slid in, and whether it lies above everything else.
const newestToastOnTop = (qm) =>
  qm.page.evaluate(async () => {
    const toast = document.querySelector('#toastContainer .toast:last-child');
    await Promise.all(toast.getAnimations().map((animation) => animation.finished));
    const box = toast.getBoundingClientRect();
    const top = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
    return { text: toast.querySelector('.toast-message').textContent, top: toast.contains(top) ? 'toast' : top && (top.id || top.className) };
  });

test('during a health wait that never ends, the overlay shows and Stop and Capture Now work', async () => {
  const qm = await openSettled({ answers: { get_auth_session: GOOGLE_SESSION, check_ollama: { online: false } } });
  try {
    await qm.page.click('#startBtn');
    await qm.settle();
    await qm.advance(5000);
    assert.equal(await qm.hidden('setupOverlay'), false);
    assert.equal(await qm.text('setupStatus'), 'Verifying Server...');
    assert.equal(await qm.text('setupSubtext'), 'Waiting for health check...');
    assert.equal(await qm.disabled('startBtn'), true);
    assert.deepEqual(await coveredButtons(qm), []);

    // Pressed as a person presses them: the pointer lands on the button itself.
    await qm.page.click('#captureBtn', { timeout: 15_000 });
    await qm.settle();
    assert.equal(await qm.count('capture_context_snapshot'), 1);
    assert.equal(await qm.text('statSent'), '1');
    assert.deepEqual(await newestToastOnTop(qm), { text: 'Activity synced', top: 'toast' });

    await qm.page.click('#stopBtn', { timeout: 15_000 });
    await qm.settle();
    assert.equal(await qm.count('stop_server'), 1);
    assert.equal(await qm.text('statStatus'), 'Off');
    assert.deepEqual(await newestToastOnTop(qm), { text: 'Server Stopped', top: 'toast' });

    // Stop does not end the wait: it goes on checking until its last check fails.
    const checks = await qm.count('check_ollama');
    await qm.advance(3000);
    assert.ok((await qm.count('check_ollama')) >= checks + 3);
    assert.equal(await qm.hidden('setupOverlay'), false);
    // Start was pressed 8 seconds ago; the 900th check comes 900 seconds after it.
    await qm.advance(890_000);
    assert.equal(await qm.hidden('setupOverlay'), false);
    await qm.advance(2_500);
    assert.equal(await qm.hidden('setupOverlay'), true);
    const [last] = (await qm.toasts()).slice(-1);
    assert.deepEqual(last, { kind: 'error', text: 'Error: Server started but did not respond to health check' });
    assert.equal(await qm.disabled('startBtn'), false);
    assert.equal(await qm.count('capture_context_snapshot'), 1);
  } finally {
    await qm.close();
  }
});
