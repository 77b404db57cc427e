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

// A feed item shows the whole description (the feed's own cut is 900 characters),
// each of its lines, never wider than the feed; the feed scrolls once it is taller
// than 200 pixels, so every line can be scrolled to.
const TEMPLATE = [
  'APP: Code - OSS',
  'WINDOW TITLE: parser.cpp - quillmark',
  'VISIBLE CONTENT: the tokenizer and its unit tests side by side',
  'FILES OR URLS: src/parser.cpp, tests/unit/parser_test.cpp',
  'CURRENT ACTION: writing a test for an unterminated string',
  'PROGRESS: three of five cases pass',
  'NEXT STEP: handle escapes inside strings',
].join('\n');
const DESCRIPTIONS = [
  { name: 'the seven lines of the description template', text: TEMPLATE },
  { name: 'an unbroken 900-character description', text: 'W'.repeat(900) },
  { name: 'an unbroken 900-character description of wide letters', text: 'Ｗ'.repeat(900) },
  { name: 'a description of many words', text: 'lorem ipsum '.repeat(75) },
  { name: 'a description of many lines', text: 'line\n'.repeat(180) },
  { name: 'a description of emoji', text: '😀'.repeat(900) },
];
const FEED_HEIGHT = 200;

for (const { name, text } of DESCRIPTIONS) {
  test(`a feed item with ${name} shows all of it`, async () => {
    const qm = await openSettled({
      answers: { get_auth_session: GOOGLE_SESSION, capture_context_snapshot: { description: text, category: 'Coding' } },
    });
    try {
      await qm.click('captureBtn');
      await qm.settle();
      const lines = text.trim().split('\n');
      const shown = await qm.page.evaluate((count) => {
        const feed = document.getElementById('activityList');
        const desc = feed.querySelector('.feed-item .feed-desc');
        const node = desc.firstChild;
        // Where each line of the text stands once the feed is scrolled to it.
        const places = [];
        let from = 0;
        for (let i = 0; i < count; i += 1) {
          const end = node.data.indexOf('\n', from);
          const to = end === -1 ? node.data.length : end;
          const range = document.createRange();
          range.setStart(node, from);
          range.setEnd(node, to);
          feed.scrollTop = range.getBoundingClientRect().top - feed.getBoundingClientRect().top + feed.scrollTop;
          const box = range.getBoundingClientRect();
          const view = feed.getBoundingClientRect();
          const own = desc.getBoundingClientRect();
          places.push(box.height > 0 && box.top >= view.top - 1 && box.top < view.bottom && box.bottom <= own.bottom + 1);
          from = to + 1;
        }
        return {
          text: desc.textContent,
          places,
          clipped: desc.scrollHeight > desc.clientHeight + 1,
          clamp: getComputedStyle(desc).webkitLineClamp,
          feed: { height: feed.clientHeight, scroll: feed.scrollHeight, width: feed.clientWidth, scrollWidth: feed.scrollWidth },
          desc: { width: desc.clientWidth, scrollWidth: desc.scrollWidth },
        };
      }, lines.length);
      const label = JSON.stringify({ ...shown, text: `${shown.text.slice(0, 40)}... (${shown.text.length})`, places: undefined });
      assert.equal(shown.text, text.trim(), label);
      assert.deepEqual(shown.places, lines.map(() => true), label);
      assert.equal(shown.clipped, false, label);
      assert.equal(shown.clamp, 'none', label);
      assert.ok(shown.feed.height <= FEED_HEIGHT, label);
      assert.ok(shown.feed.scrollWidth <= shown.feed.width && shown.desc.scrollWidth <= shown.desc.width, label);
    } finally {
      await qm.close();
    }
  });
}
