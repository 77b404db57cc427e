// The task select, tracker links and the restore of saved links.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openSettled, fail, GOOGLE_SESSION, JIRA_SESSION } from './support/harness.js';

const LINEAR_SESSION = { ...GOOGLE_SESSION, provider: 'linear', user: { ...GOOGLE_SESSION.user, provider: 'linear' } };
const jira = (key, status, summary = `Task ${key}`) => ({ key, summary, status });
const linear = (identifier, state, title = `Issue ${identifier}`) => ({ id: `id-${identifier}`, identifier, title, state });
const groupsOf = (options) => {
  const order = [];
  for (const [group] of options) if (group && !order.includes(group)) order.push(group);
  return order;
};

const GROUPINGS = [
  { name: 'fixed order', statuses: ['Done', 'In Progress', 'Review', 'Backlog'], groups: ['In Progress', 'Backlog', 'Done', 'Review'] },
  { name: 'no position, by name', statuses: ['Review', 'Blocked'], groups: ['Blocked', 'Review'] },
  { name: 'words inside statuses', statuses: ['Undone', 'TO DO', 'Not Started', 'In Progress (Review)'], groups: ['In Progress (Review)', 'Not Started', 'TO DO', 'Undone'] },
  { name: 'equal positions keep their order', statuses: ['todo later', 'Todo'], groups: ['todo later', 'Todo'] },
  { name: 'empty status', statuses: [''], groups: ['Unknown'] },
];

for (const { name, statuses, groups } of GROUPINGS) {
  test(`refreshTaskList groups by status: ${name}`, async () => {
    const issues = statuses.map((status, i) => jira(`QM-${i + 1}`, status));
    const qm = await openSettled({ answers: { get_auth_session: JIRA_SESSION, fetch_jira_tasks: issues } });
    try {
      const options = await qm.options('jiraSelect');
      assert.deepEqual(options.slice(0, 2), [
        [null, 'Select Task...', ''],
        [null, 'General / No Ticket', 'General'],
      ]);
      assert.deepEqual(options.at(-1), [null, 'Other (Type Manual)', 'MANUAL']);
      assert.deepEqual(groupsOf(options), groups);
      assert.equal(options.length, 3 + issues.length);
      assert.ok(options.some(([, text, value]) => text === '[QM-1] Task QM-1' && value === 'QM-1'));
      assert.equal(await qm.disabled('refreshJiraBtn'), false);
    } finally {
      await qm.close();
    }
  });
}

test('refreshTaskList merges Jira then Linear (identifiers as values) for linked trackers', async () => {
  const qm = await openSettled({
    answers: {
      get_auth_session: JIRA_SESSION,
      fetch_jira_tasks: [jira('QM-1', 'To Do'), jira('QM-2', 'In Progress')],
      fetch_linear_tasks: [linear('ENG-5', 'Todo'), linear('ENG-6', 'In Progress')],
    },
    storage: { quillmark_linear_linked: 'true' },
  });
  try {
    await qm.advance(1000);
    await qm.settle();
    const options = await qm.options('jiraSelect');
    assert.deepEqual(options, [
      [null, 'Select Task...', ''],
      [null, 'General / No Ticket', 'General'],
      ['In Progress', '[QM-2] Task QM-2', 'QM-2'],
      ['In Progress', '[ENG-6] Issue ENG-6', 'ENG-6'],
      ['To Do', '[QM-1] Task QM-1', 'QM-1'],
      ['Todo', '[ENG-5] Issue ENG-5', 'ENG-5'],
      [null, 'Other (Type Manual)', 'MANUAL'],
    ]);
  } finally {
    await qm.close();
  }
});

test('one failing tracker leaves the three fallback options', async () => {
  const qm = await openSettled({
    answers: { get_auth_session: LINEAR_SESSION, fetch_linear_tasks: fail('Linear API error: 500 Internal Server Error') },
    storage: { quillmark_jira_linked: 'true' },
  });
  try {
    await qm.click('refreshJiraBtn');
    await qm.settle();
    assert.deepEqual(await qm.options('jiraSelect'), [
      [null, 'Not connected', ''],
      [null, 'General / No Ticket', 'General'],
      [null, 'Manual Task', 'MANUAL'],
    ]);
    assert.ok(qm.consoleLines.includes('[UI] Refresh tasks failed: Linear API error: 500 Internal Server Error'));
    assert.equal(await qm.disabled('refreshJiraBtn'), false);
  } finally {
    await qm.close();
  }
});

test('a refresh shows Loading... while it waits and disables the refresh button', async () => {
  const qm = await openSettled({
    answers: { get_auth_session: JIRA_SESSION, fetch_jira_tasks: (a, n, fake) => (n <= 2 ? [] : fake.hold('jira')) },
  });
  try {
    await qm.click('refreshJiraBtn');
    await qm.settle();
    assert.deepEqual(await qm.options('jiraSelect'), [[null, 'Loading...', '']]);
    assert.equal(await qm.disabled('refreshJiraBtn'), true);
    await qm.release('jira', [jira('QM-9', 'Backlog', '<i>markup</i> title')]);
    await qm.settle();
    const options = await qm.options('jiraSelect');
    assert.deepEqual(options[2], ['Backlog', '[QM-9] <i>markup</i> title', 'QM-9']);
    assert.equal(await qm.page.evaluate(() => document.querySelectorAll('#jiraSelect i').length), 0);
  } finally {
    await qm.close();
  }
});

test('saved links show as linked at once and are checked: Jira profile, then Linear issues', async () => {
  const qm = await openSettled({
    answers: {
      get_auth_session: GOOGLE_SESSION,
      fetch_jira_tasks: [jira('QM-1', 'To Do', 'First')],
      fetch_linear_tasks: [linear('ENG-1', 'Todo', 'Lin')],
    },
    storage: { quillmark_jira_linked: 'true', quillmark_linear_linked: 'true' },
  });
  try {
    assert.equal(await qm.text('jiraLinkStatus'), '✓ Linked');
    assert.equal(await qm.text('linearLinkStatus'), '✓ Linked');
    assert.ok(qm.consoleLines.includes('[Jira] Restored linked session for: Jira Dev'));
    assert.ok(qm.consoleLines.includes('[Linear] Restored linked session'));
    const names = await qm.names();
    assert.ok(names.indexOf('fetch_jira_profile') < names.indexOf('fetch_linear_tasks'), names.join());
    // The flat loaders: Jira issues after the two fixed options, Linear ones appended.
    const options = await qm.options('jiraSelect');
    assert.deepEqual(options, [
      [null, 'Select Task...', ''],
      [null, 'General / No Ticket', 'General'],
      [null, 'QM-1: First', 'QM-1'],
      [null, 'ENG-1: Lin', 'ENG-1'],
    ]);
    // The one-second refresh then rebuilds the select, grouped.
    await qm.advance(1000);
    await qm.settle();
    assert.equal(groupsOf(await qm.options('jiraSelect')).length, 2);
  } finally {
    await qm.close();
  }
});

test('a saved link that no longer works is cleared', async () => {
  const qm = await openSettled({
    answers: {
      get_auth_session: GOOGLE_SESSION,
      fetch_jira_profile: fail('Jira API error: 401 Unauthorized'),
      fetch_linear_tasks: fail('Not linked to Linear'),
    },
    storage: { quillmark_jira_linked: 'true', quillmark_linear_linked: 'true' },
  });
  try {
    assert.equal(await qm.text('jiraLinkStatus'), 'Link Jira');
    assert.equal(await qm.text('linearLinkStatus'), 'Link Linear');
    assert.equal(await qm.storage('quillmark_jira_linked'), null);
    assert.equal(await qm.storage('quillmark_linear_linked'), null);
    assert.ok(qm.consoleLines.includes('[Jira] Saved link expired or invalid, clearing: Jira API error: 401 Unauthorized'));
    assert.ok(qm.consoleLines.includes('[Linear] Saved link expired or invalid, clearing: Not linked to Linear'));
  } finally {
    await qm.close();
  }
});

test('with a saved key but no session the one-second refresh still fills the hidden select', async () => {
  const qm = await openSettled({ answers: { fetch_jira_tasks: [jira('QM-3', 'Done')] }, storage: { quillmark_jira_linked: 'true' } });
  try {
    assert.equal(await qm.hidden('mainApp'), true);
    await qm.advance(1000);
    await qm.settle();
    assert.deepEqual(groupsOf(await qm.options('jiraSelect')), ['Done']);
  } finally {
    await qm.close();
  }
});

for (const provider of ['jira', 'linear']) {
  const button = provider === 'jira' ? 'linkJiraBtn' : 'linkLinearBtn';
  const label = provider === 'jira' ? 'jiraLinkStatus' : 'linearLinkStatus';
  const fetch = provider === 'jira' ? 'fetch_jira_tasks' : 'fetch_linear_tasks';
  const key = `quillmark_${provider}_linked`;
  const name = provider === 'jira' ? 'Jira' : 'Linear';

  test(`linking ${name}: the wait polls the issues every 2 seconds until they answer`, async () => {
    const qm = await openSettled({
      answers: {
        get_auth_session: GOOGLE_SESSION,
        [fetch]: (a, n, fake) => (fake.data.linked ? [] : { __fail: 'not yet' }),
      },
    });
    try {
      await qm.click(button);
      await qm.settle();
      assert.deepEqual((await qm.calls('start_auth')).map((c) => c.args), [{ provider }]);
      assert.equal(await qm.text(label), 'Connecting...');
      await qm.advance(4000);
      assert.equal(await qm.text(label), 'Linking... (2/30)');
      await qm.setData('linked', true);
      await qm.advance(2000);
      assert.equal(await qm.text(label), '✓ Linked');
      assert.equal(await qm.disabled(button), true);
      assert.equal(await qm.storage(key), 'true');
      assert.ok((await qm.toasts()).some((t) => t.text === `${name} linked successfully!`));
      const calls = await qm.count(fetch);
      await qm.advance(10_000);
      assert.equal(await qm.count(fetch), calls);
    } finally {
      await qm.close();
    }
  });

  test(`linking ${name}: timeout after 30 rounds, and a failing start`, async () => {
    const qm = await openSettled({ answers: { get_auth_session: GOOGLE_SESSION, [fetch]: fail('not linked') } });
    try {
      await qm.click(button);
      await qm.settle();
      await qm.advance(60_000);
      assert.equal(await qm.text(label), `Link ${name}`);
      assert.equal(await qm.disabled(button), false);
      assert.deepEqual(await qm.toasts(), [{ kind: 'error', text: 'Link timeout - try again' }]);
      assert.equal(await qm.storage(key), null);

      await qm.setAnswers({ start_auth: { __fail: 'Failed to open browser' } });
      await qm.advance(5000);
      await qm.click(button);
      await qm.settle();
      assert.equal(await qm.text(label), `Link ${name}`);
      assert.equal(await qm.disabled(button), false);
      assert.deepEqual(await qm.toasts(), [{ kind: 'error', text: 'Link failed: Failed to open browser' }]);
    } finally {
      await qm.close();
    }
  });
}

// One Linear issue is one ticket: right after the link and after a reload its option
// carries the identifier (the id only when there is none), and so does the capture.
test('a Linear issue is valued by its identifier after the link and after a reload', async () => {
  const issues = [
    { id: '7f3c9a52-5d1e-4b7a-9c41-0e2f6a8b1d33', identifier: 'ENG-1', title: 'Ship the agent', state: 'In Progress' },
    { id: 'lin-2', identifier: '', title: 'No identifier', state: 'Todo' },
  ];
  const qm = await openSettled({ answers: { get_auth_session: GOOGLE_SESSION, fetch_linear_tasks: issues } });
  try {
    await qm.click('linkLinearBtn');
    await qm.settle();
    await qm.advance(2000);
    await qm.settle();
    assert.equal(await qm.text('linearLinkStatus'), '✓ Linked');
    const linked = (await qm.options('jiraSelect')).slice(2);
    assert.deepEqual(linked, [
      [null, 'ENG-1: Ship the agent', 'ENG-1'],
      [null, 'lin-2: No identifier', 'lin-2'],
    ]);
    await qm.page.selectOption('#jiraSelect', 'ENG-1');
    await qm.click('captureBtn');
    await qm.settle();
    assert.deepEqual((await qm.calls('save_activity')).map((c) => c.args.jiraTicket), ['ENG-1']);

    await qm.page.reload();
    await qm.settle();
    await qm.advance(1000);
    await qm.settle();
    const reloaded = (await qm.options('jiraSelect')).filter(([, , value]) => value.startsWith('ENG') || value.startsWith('lin'));
    assert.deepEqual(reloaded, [
      ['In Progress', '[ENG-1] Ship the agent', 'ENG-1'],
      ['Todo', '[lin-2] No identifier', 'lin-2'],
    ]);
  } finally {
    await qm.close();
  }
});
