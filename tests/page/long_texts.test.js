// Texts from outside of any length: toasts and status lines show a readable start
// with an ellipsis, no toast grows tall, and nothing makes the page wider than its
// window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openSettled, GOOGLE_SESSION, JIRA_SESSION } from './support/harness.js';

const LONG_TEXTS = [
  { name: 'one unbroken word', text: 'W'.repeat(100_000) },
  { name: 'many words', text: 'lorem ipsum '.repeat(9_000) },
  { name: 'many lines', text: 'line\n'.repeat(20_000) },
  { name: 'emoji and markup', text: '<b>😀</b>'.repeat(12_500) },
];

// Readable, bounded, ending with the ellipsis, and the start of what it stands for.
function assertCut(shown, full, what) {
  const label = `${what}: ${JSON.stringify(shown.slice(0, 60))}... (${shown.length} characters)`;
  assert.ok(shown.endsWith('...'), label);
  const kept = shown.slice(0, -3);
  assert.ok(full.startsWith(kept), label);
  const count = Array.from(kept).length;
  assert.ok(count >= 60 && count <= 240, label);
}

// The page fits its window; the feed does not scroll sideways; every toast is small.
async function assertFits(qm, step) {
  const layout = await qm.page.evaluate(() => ({
    window: window.innerWidth,
    page: document.documentElement.scrollWidth,
    body: document.body.scrollWidth,
    feed: [document.getElementById('activityList').scrollWidth, document.getElementById('activityList').clientWidth],
    toasts: Array.from(document.querySelectorAll('#toastContainer .toast')).map((t) => t.getBoundingClientRect().height),
  }));
  const label = `${step}: ${JSON.stringify(layout)}`;
  assert.ok(layout.page <= layout.window && layout.body <= layout.window, label);
  assert.ok(layout.feed[0] <= layout.feed[1], label);
  assert.ok(layout.toasts.every((height) => height <= 130), label);
}

const newestToast = (qm) =>
  qm.page.evaluate(() => document.querySelector('#toastContainer .toast:last-child .toast-message').textContent);

for (const { name, text } of LONG_TEXTS) {
  test(`${name} of 100,000 characters is cut in toasts and status lines and the page keeps its width`, async () => {
    const qm = await openSettled({
      answers: {
        get_auth_session: {
          ...JIRA_SESSION,
          user: { ...JIRA_SESSION.user, display_name: text, email: text, provider: text },
        },
        get_user_teams: { teams: [], active_team_id: null },
        fetch_jira_tasks: [{ key: text, summary: text, status: text }],
        capture_context_snapshot: { description: text, category: text },
        start_server: { __fail: text },
        start_auth: { __fail: text },
      },
      storage: { quillmark_team_code: text },
    });
    try {
      for (const id of ['userName', 'userEmail', 'loginBadge']) {
        assertCut(await qm.text(id), id === 'loginBadge' ? text.charAt(0).toUpperCase() + text.slice(1) : text, id);
      }
      assertCut(await qm.text('teamStatus'), `✓ Team code: ${text}`, 'saved team code');
      await assertFits(qm, 'loaded');

      // A refused team code: the status line and the toast.
      await qm.setAnswers({ join_team: { __fail: text } });
      await qm.click('joinTeamBtn');
      await qm.settle();
      assertCut(await qm.text('teamStatus'), `Failed to join: ${text}`, 'join failure line');
      assertCut(await newestToast(qm), `Error: ${text}`, 'join failure toast');
      await assertFits(qm, 'join refused');

      // A joined team with an id of that length.
      await qm.setAnswers({ join_team: { team_id: text, role: 'member' } });
      await qm.click('joinTeamBtn');
      await qm.settle();
      assertCut(await qm.text('teamStatus'), `✓ Joined team. ID: ${text}`, 'joined id');
      await assertFits(qm, 'joined');

      // A cycle with the long issue chosen: the feed item and the toast.
      await qm.page.selectOption('#jiraSelect', text);
      await qm.click('captureBtn');
      await qm.settle();
      assert.equal(await qm.count('save_activity'), 1);
      const item = await qm.page.evaluate(() => {
        const node = document.querySelector('#activityList .feed-item');
        return ['.feed-meta strong', '.feed-category', '.ticket'].map((s) => node.querySelector(s).textContent);
      });
      assertCut(item[0], text, 'feed user');
      assertCut(item[1], text, 'feed category');
      assertCut(item[2], text, 'feed ticket');
      assertCut(await newestToast(qm), `Activity synced → ${text}`, 'cycle toast');
      await assertFits(qm, 'cycle');

      // Start and a tracker link failing with the text.
      await qm.click('startBtn');
      await qm.settle();
      assertCut(await newestToast(qm), `Error: ${text}`, 'start failure toast');
      await qm.click('linkJiraBtn');
      await qm.settle();
      assertCut(await newestToast(qm), `Link failed: ${text}`, 'link failure toast');
      await assertFits(qm, 'failures');
    } finally {
      await qm.close();
    }
  });
}

// A feed item is held to a few lines, as toasts are, whatever its description: the
// window is 700 pixels high and the feed itself 200.
const DESCRIPTIONS = [
  { name: 'an unbroken 900-character description', text: 'W'.repeat(900) },
  { name: 'an unbroken 900-character description of wide letters', text: 'Ｗ'.repeat(900) },
  { name: 'a description of many words', text: 'lorem ipsum '.repeat(75) },
  { name: 'a description of many lines', text: 'line\n'.repeat(180) },
  { name: 'a description of emoji', text: '😀'.repeat(900) },
];
const FEED_LINES = 4;

for (const { name, text } of DESCRIPTIONS) {
  test(`a feed item with ${name} stays a few lines high`, async () => {
    const qm = await openSettled({
      answers: { get_auth_session: GOOGLE_SESSION, capture_context_snapshot: { description: text, category: 'Coding' } },
    });
    try {
      await qm.click('captureBtn');
      await qm.settle();
      const shown = await qm.page.evaluate(() => {
        const item = document.querySelector('#activityList .feed-item');
        const desc = item.querySelector('.feed-desc');
        return {
          item: item.getBoundingClientRect().height,
          desc: desc.getBoundingClientRect().height,
          line: parseFloat(getComputedStyle(desc).lineHeight),
          text: desc.textContent,
          feed: [document.getElementById('activityList').scrollWidth, document.getElementById('activityList').clientWidth],
        };
      });
      const label = JSON.stringify({ ...shown, text: `${shown.text.slice(0, 40)}... (${shown.text.length})` });
      // The text is still all there (the cut of 900 characters is the feed's own), only held.
      assert.equal(shown.text, text.trim(), label);
      assert.ok(shown.line > 0 && shown.desc > 0, label);
      assert.ok(shown.desc <= FEED_LINES * shown.line + 1, label);
      assert.ok(shown.item <= 160, label);
      assert.ok(shown.feed[0] <= shown.feed[1], label);
    } finally {
      await qm.close();
    }
  });
}
