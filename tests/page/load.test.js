// Loading the page: markup, initial texts, the start-up order, the content policy
// and nothing fetched from elsewhere.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, openSettled, eventually, GOOGLE_SESSION } from './support/harness.js';

const INITIAL_TEXTS = {
  loginTitle: 'Quillmark Agent',
  loginSubtitle: 'Sign in to start tracking',
  toggleManualLogin: 'Trouble connecting? Use Manual Code',
  manualLoginBtn: 'Login with Code',
  cancelManualLoginBtn: 'Back',
  loginBadge: 'Connected',
  ollamaStatus: 'Checking Vision Model...',
  userName: 'Loading...',
  userEmail: 'Connected',
  logoutBtn: '⏻',
  jiraLinkStatus: 'Link Jira',
  linearLinkStatus: 'Link Linear',
  joinTeamBtn: 'Join',
  teamStatus: '',
  statStatus: 'Off',
  statSent: '0',
  statInterval: '30s',
  refreshJiraBtn: '↻',
  startBtn: '▶ Start',
  stopBtn: '■ Stop',
  captureBtn: '📸 Capture Now',
  testReportBtn: '🧪 Test Report',
  historyBtn: '📅 My Day (GDPR)',
  exportPdfBtn: '📄 PDF',
  closeHistoryBtn: '✕',
  activityList: 'No activity yet',
  toastContainer: '',
};

test('the page starts on the sign-in screen with every element in its initial state', async () => {
  const qm = await openPage();
  try {
    const title = await qm.page.title();
    assert.equal(title, 'Quillmark DEV Agent');
    assert.equal(await qm.page.evaluate(() => document.documentElement.lang), 'en');
    // Before the session check answers nothing changes the initial texts.
    for (const [id, text] of Object.entries(INITIAL_TEXTS)) {
      assert.equal((await qm.text(id)).trim(), text, id);
    }
    for (const [id, text] of [
      ['loginGoogle', 'Continue with Google'],
      ['loginJira', 'Continue with Jira'],
      ['loginLinear', 'Continue with Linear'],
    ]) {
      assert.equal((await qm.text(id)).trim(), text, id);
    }
    const fields = await qm.page.evaluate(() =>
      Object.fromEntries(
        ['manualCodeInput', 'teamCodeInput', 'manualTask'].map((id) => [id, document.getElementById(id).placeholder]),
      ),
    );
    assert.deepEqual(fields, {
      manualCodeInput: 'Paste Supabase Access Token...',
      teamCodeInput: 'Enter team code...',
      manualTask: 'Manual task...',
    });
    const selects = await qm.page.evaluate(() =>
      ['jiraSelect', 'teamSelect'].map((id) =>
        Array.from(document.getElementById(id).options).map((o) => [o.text, o.value]),
      ),
    );
    assert.deepEqual(selects, [
      [
        ['Select Task...', ''],
        ['General / No Ticket', 'General'],
      ],
      [['No team selected', '']],
    ]);
    assert.equal(await qm.page.evaluate(() => document.getElementById('syncToJira').checked), true);
    assert.equal(await qm.page.evaluate(() => document.getElementById('logoutBtn').title), 'Logout');
    assert.equal(await qm.page.evaluate(() => document.getElementById('refreshJiraBtn').title), 'Refresh');
    for (const id of ['mainApp', 'manualLoginParams', 'teamSelectorGroup', 'manualTask', 'setupOverlay', 'historyModal']) {
      assert.equal(await qm.hidden(id), true, id);
    }
    assert.equal(await qm.hidden('loginScreen'), false);
    assert.equal((await qm.text('historyTitle')).trim(), 'My Day - Local History');
  } finally {
    await qm.close();
  }
});

test('the script starts in order: console lines, agent, then the session check', async () => {
  const qm = await openSettled();
  try {
    const lines = qm.consoleLines;
    const order = [
      '[Quillmark] Fallback script loaded',
      '[Quillmark] Script starting...',
      '[Quillmark] Imports loaded successfully',
      '[Agent] Initializing backend...',
      '[Agent] Backend initialized.',
    ];
    const at = order.map((line) => lines.indexOf(line));
    assert.ok(at.every((i) => i >= 0), JSON.stringify(lines));
    assert.deepEqual([...at].sort((a, b) => a - b), at);
    assert.deepEqual(await qm.names(), ['initialize_agent', 'get_auth_session']);
    assert.equal(await qm.hidden('loginScreen'), false);
    assert.equal(await qm.hidden('mainApp'), true);
  } finally {
    await qm.close();
  }
});

test('with no session and no saved links only the status query follows, every 30 seconds', async () => {
  const qm = await openSettled();
  try {
    await qm.advance(29_000);
    assert.deepEqual(await qm.names(), ['initialize_agent', 'get_auth_session']);
    await qm.advance(1_000);
    assert.deepEqual(await qm.names(), ['initialize_agent', 'get_auth_session', 'check_ollama']);
    await qm.advance(60_000);
    assert.equal(await qm.count('check_ollama'), 3);
  } finally {
    await qm.close();
  }
});

test('a failing agent start still checks the session', async () => {
  const qm = await openSettled({ answers: { initialize_agent: { __fail: 'disk full <b>x</b>' } } });
  try {
    assert.ok(qm.consoleLines.includes('Failed to init agent: disk full <b>x</b>'), qm.consoleLines.join('\n'));
    assert.deepEqual(await qm.names(), ['initialize_agent', 'get_auth_session']);
  } finally {
    await qm.close();
  }
});

test('a stored session opens the main screen: profile, agent settings, status, teams', async () => {
  const qm = await openSettled({ answers: { get_auth_session: GOOGLE_SESSION, check_ollama: { online: true } } });
  try {
    assert.equal(await qm.hidden('mainApp'), false);
    assert.equal(await qm.hidden('loginScreen'), true);
    assert.equal(await qm.text('userName'), 'Ada Lovelace');
    assert.equal(await qm.text('userEmail'), 'ada@example.com');
    assert.equal(await qm.text('loginBadge'), 'Google');
    assert.equal(await qm.text('statInterval'), '60s');
    assert.equal(await qm.text('ollamaStatus'), 'Local Server Ready');
    assert.equal(await qm.page.evaluate(() => document.getElementById('ollamaDot').classList.contains('online')), true);
    assert.deepEqual(await qm.names(), ['initialize_agent', 'get_auth_session', 'get_user_teams', 'get_config', 'check_ollama']);
  } finally {
    await qm.close();
  }
});

test('only the page\'s own files load, under its content policy, with the Inter font', async () => {
  const qm = await openPage({ clock: false, answers: { get_auth_session: GOOGLE_SESSION } });
  try {
    await qm.page.evaluate(() => document.fonts.ready);
    const fonts = await qm.page.evaluate(() => ({
      regular: document.fonts.check('400 14px Inter'),
      medium: document.fonts.check('500 14px Inter'),
      bold: document.fonts.check('600 14px Inter'),
      loaded: Array.from(document.fonts).filter((f) => f.status === 'loaded').map((f) => f.weight),
    }));
    assert.ok(fonts.loaded.length > 0, JSON.stringify(fonts));
    assert.deepEqual(qm.outside, []);
    assert.deepEqual(qm.pageErrors, []);
    const violations = qm.consoleLines.filter((line) => /Content Security Policy/i.test(line));
    assert.deepEqual(violations, []);
    // The policy is in force: an inline script does not run.
    const ran = await qm.page.evaluate(() => {
      window.__inline = false;
      const s = document.createElement('script');
      s.textContent = 'window.__inline = true';
      document.body.append(s);
      return window.__inline;
    });
    assert.equal(ran, false);
  } finally {
    await qm.close();
  }
});

test('the fallback answers the sign-in buttons when the page script cannot load', async () => {
  const qm = await openPage({ clock: false });
  try {
    // The same markup without its module: what a failed module load leaves.
    await qm.page.route('**/assets/main.js', (route) => route.abort());
    await qm.page.reload();
    await qm.page.click('#loginJira');
    await eventually(() => qm.dialogs.length > 0 && qm.consoleLines.includes('[Quillmark] Login clicked for: jira'));
    assert.deepEqual(qm.dialogs, ['Login clicked: jira\nIf you see this, the module script failed to load.']);
    assert.ok(qm.consoleLines.includes('[Quillmark] Login clicked for: jira'));
  } finally {
    await qm.close();
  }
});
