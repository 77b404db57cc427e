// Teams: the saved code, joining with a code, the active team select.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openSettled, fail, GOOGLE_SESSION } from './support/harness.js';

const TEAM_A = '3f2a9c1e-aaaa-bbbb-cccc-000000000001';
const TEAM_B = '77e01d42-aaaa-bbbb-cccc-000000000002';
const teamStatusHtml = (qm) => qm.page.evaluate(() => document.getElementById('teamStatus').innerHTML);

test('teams fill the select with the active one chosen', async () => {
  const qm = await openSettled({
    answers: {
      get_auth_session: GOOGLE_SESSION,
      get_user_teams: { teams: [{ team_id: TEAM_A, role: 'member' }, { team_id: TEAM_B, role: 'admin' }], active_team_id: TEAM_B },
    },
  });
  try {
    assert.equal(await qm.hidden('teamSelectorGroup'), false);
    assert.deepEqual(await qm.options('teamSelect'), [
      [null, '3f2a9c1e... (member)', TEAM_A],
      [null, '77e01d42... (admin)', TEAM_B],
    ]);
    assert.equal(await qm.page.inputValue('#teamSelect'), TEAM_B);
    assert.equal(await teamStatusHtml(qm), '✓ Active team: <strong>77e01d42...</strong>');
    assert.ok(qm.consoleLines.includes(`[Team] Loaded 2 teams, active: ${TEAM_B}`));

    await qm.page.selectOption('#teamSelect', TEAM_A);
    await qm.settle();
    assert.deepEqual((await qm.calls('set_active_team')).map((c) => c.args), [{ teamId: TEAM_A }]);
    assert.equal(await teamStatusHtml(qm), '✓ Active team: <strong>3f2a9c1e...</strong>');
    assert.ok(qm.consoleLines.includes(`[Team] Switched active team to: ${TEAM_A}`));
  } finally {
    await qm.close();
  }
});

test('teams without an active one: "none", and nothing is sent', async () => {
  const qm = await openSettled({
    answers: { get_auth_session: GOOGLE_SESSION, get_user_teams: { teams: [{ team_id: TEAM_A, role: 'member' }], active_team_id: null } },
  });
  try {
    assert.equal(await teamStatusHtml(qm), '✓ Active team: <strong>none</strong>');
    assert.equal(await qm.page.inputValue('#teamSelect'), TEAM_A);
    assert.equal(await qm.count('set_active_team'), 0);
  } finally {
    await qm.close();
  }
});

for (const [name, answer] of [
  ['no teams', { teams: [], active_team_id: null }],
  ['a failure', { __fail: 'Not signed in to the team backend' }],
]) {
  test(`${name} hides the team block`, async () => {
    const qm = await openSettled({ answers: { get_auth_session: GOOGLE_SESSION, get_user_teams: answer } });
    try {
      assert.equal(await qm.hidden('teamSelectorGroup'), true);
      assert.equal(await qm.text('teamStatus'), '');
    } finally {
      await qm.close();
    }
  });
}

test('a failing team switch only logs', async () => {
  const qm = await openSettled({
    answers: {
      get_auth_session: GOOGLE_SESSION,
      get_user_teams: { teams: [{ team_id: TEAM_A, role: 'member' }, { team_id: TEAM_B, role: 'admin' }], active_team_id: TEAM_A },
      set_active_team: fail('No user session'),
    },
  });
  try {
    await qm.page.selectOption('#teamSelect', TEAM_B);
    await qm.settle();
    assert.ok(qm.consoleLines.includes('[Team] Failed to set active team: No user session'));
    assert.equal(await qm.page.inputValue('#teamSelect'), TEAM_B);
  } finally {
    await qm.close();
  }
});

test('a saved team code is shown, not sent', async () => {
  const qm = await openSettled({ answers: { get_auth_session: GOOGLE_SESSION }, storage: { quillmark_team_code: 'ABC<b>1</b>' } });
  try {
    assert.equal(await qm.page.inputValue('#teamCodeInput'), 'ABC<b>1</b>');
    assert.equal(await teamStatusHtml(qm), '✓ Team code: <strong>ABC&lt;b&gt;1&lt;/b&gt;</strong>');
    assert.equal(await qm.count('join_team'), 0);
  } finally {
    await qm.close();
  }
});

test('joining: validating, the joined id, then the team list replaces it', async () => {
  const qm = await openSettled({
    answers: {
      get_auth_session: GOOGLE_SESSION,
      join_team: (a, n, fake) => fake.hold('join'),
      get_user_teams: (a, n, fake) => (n === 1 ? { teams: [] } : fake.hold('teams')),
    },
  });
  try {
    await qm.page.fill('#teamCodeInput', '  TEAM-42 ');
    await qm.click('joinTeamBtn');
    await qm.settle();
    assert.deepEqual((await qm.calls('join_team')).map((c) => c.args), [{ token: 'TEAM-42' }]);
    assert.equal(await qm.text('joinTeamBtn'), 'Joining...');
    assert.equal(await qm.disabled('joinTeamBtn'), true);
    assert.equal(await qm.text('teamStatus'), 'Validating code...');
    await qm.release('join', { team_id: TEAM_A, role: 'member' });
    await qm.settle();
    assert.equal(await teamStatusHtml(qm), `✓ Joined team. ID: <strong>${TEAM_A}</strong>`);
    assert.ok((await qm.toasts()).some((t) => t.text === 'Successfully joined the team!'));
    assert.equal(await qm.disabled('joinTeamBtn'), true);
    await qm.release('teams', { teams: [{ team_id: TEAM_A, role: 'member' }], active_team_id: TEAM_A });
    await qm.settle();
    assert.equal(await teamStatusHtml(qm), '✓ Active team: <strong>3f2a9c1e...</strong>');
    assert.equal(await qm.text('joinTeamBtn'), 'Join');
    assert.equal(await qm.disabled('joinTeamBtn'), false);
  } finally {
    await qm.close();
  }
});

test('a refused code shows the error in the status line and a toast; a blank code sends nothing', async () => {
  const qm = await openSettled({ answers: { get_auth_session: GOOGLE_SESSION, join_team: fail('Invalid or expired invitation <code>') } });
  try {
    await qm.page.fill('#teamCodeInput', '   ');
    await qm.click('joinTeamBtn');
    await qm.settle();
    assert.deepEqual(await qm.toasts(), [{ kind: 'error', text: 'Please enter a team code' }]);
    assert.equal(await qm.count('join_team'), 0);

    await qm.page.fill('#teamCodeInput', 'X1');
    await qm.click('joinTeamBtn');
    await qm.settle();
    assert.equal(await qm.text('teamStatus'), 'Failed to join: Invalid or expired invitation <code>');
    assert.equal(await qm.page.evaluate(() => document.querySelectorAll('#teamStatus code').length), 0);
    assert.ok((await qm.toasts()).some((t) => t.text === 'Error: Invalid or expired invitation <code>' && t.kind === 'error'));
    assert.equal(await qm.text('joinTeamBtn'), 'Join');
    assert.equal(await qm.disabled('joinTeamBtn'), false);
  } finally {
    await qm.close();
  }
});
