// Sign-in: provider buttons and their wait, the pasted token, the user card, sign-out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openSettled, eventually, fail, GOOGLE_SESSION, JIRA_SESSION } from './support/harness.js';

const SESSION_FROM_DATA = (args, n, fake) => fake.data.session || null;

const PROVIDERS = [
  { provider: 'google', button: 'loginGoogle', label: 'Continue with Google' },
  { provider: 'jira', button: 'loginJira', label: 'Continue with Jira' },
  { provider: 'linear', button: 'loginLinear', label: 'Continue with Linear' },
];

for (const { provider, button, label } of PROVIDERS) {
  test(`${provider}: the button waits for the browser sign-in and opens the main screen`, async () => {
    const qm = await openSettled({ answers: { get_auth_session: SESSION_FROM_DATA } });
    try {
      await qm.click(button);
      await qm.settle();
      assert.deepEqual((await qm.calls('start_auth')).map((c) => c.args), [{ provider }]);
      assert.equal(await qm.disabled(button), true);
      assert.equal((await qm.text(button)).trim(), 'Connecting...');
      await qm.advance(2000);
      assert.equal((await qm.text(button)).trim(), 'Waiting for login... (1/30)');
      assert.equal(await qm.hidden('mainApp'), true);
      await qm.setData('session', { ...GOOGLE_SESSION, provider, user: { ...GOOGLE_SESSION.user, provider } });
      await qm.advance(2000);
      assert.equal(await qm.hidden('mainApp'), false);
      assert.equal(await qm.disabled(button), false);
      assert.equal((await qm.text(button)).trim(), label);
      // The provider logo is back too.
      assert.equal(await qm.page.evaluate((b) => document.getElementById(b).querySelector('svg') !== null, button), true);
      // afterSignIn: the settings and the status follow.
      const names = await qm.names();
      assert.ok(names.includes('get_config') && names.lastIndexOf('check_ollama') > names.indexOf('get_config'), names.join());
    } finally {
      await qm.close();
    }
  });
}

test('the sign-in wait gives up after 30 rounds with a toast', async () => {
  const qm = await openSettled();
  try {
    await qm.click('loginLinear');
    await qm.settle();
    await qm.advance(58_000);
    assert.equal((await qm.text('loginLinear')).trim(), 'Waiting for login... (29/30)');
    assert.deepEqual(await qm.toasts(), []);
    await qm.advance(2_000);
    assert.equal((await qm.text('loginLinear')).trim(), 'Continue with Linear');
    assert.equal(await qm.disabled('loginLinear'), false);
    assert.deepEqual(await qm.toasts(), [{ kind: 'error', text: 'Login timeout - please try again' }]);
    assert.equal(await qm.count('get_auth_session'), 31);
    await qm.advance(10_000);
    assert.equal(await qm.count('get_auth_session'), 31);
  } finally {
    await qm.close();
  }
});

test('a failing start_auth shows the message box and frees the button', async () => {
  const qm = await openSettled({ answers: { start_auth: fail('Failed to open browser: <b>no</b>') } });
  try {
    await qm.click('loginGoogle');
    await qm.settle();
    assert.deepEqual(qm.dialogs, ['Login failed: Failed to open browser: <b>no</b>']);
    assert.equal(await qm.disabled('loginGoogle'), false);
    assert.equal((await qm.text('loginGoogle')).trim(), 'Continue with Google');
    await qm.advance(10_000);
    assert.equal(await qm.count('get_auth_session'), 1);
  } finally {
    await qm.close();
  }
});

test('manual entry: the link opens it, Back closes it, blank codes send nothing', async () => {
  const qm = await openSettled();
  try {
    await qm.click('toggleManualLogin');
    assert.equal(await qm.hidden('manualLoginParams'), false);
    assert.equal(await qm.hidden('toggleManualLogin'), true);
    assert.equal(await qm.hidden('loginProviders'), true);
    assert.equal(await qm.text('loginTitle'), 'Manual Code Login');
    assert.equal(await qm.text('loginSubtitle'), 'Enter your access token directly');
    assert.equal(await qm.page.evaluate(() => location.hash), '');

    await qm.page.fill('#manualCodeInput', '   ');
    await qm.click('manualLoginBtn');
    await qm.settle();
    assert.deepEqual(await qm.toasts(), [{ kind: 'error', text: 'Please enter a valid code' }]);
    assert.equal(await qm.count('login_with_code'), 0);

    await qm.click('cancelManualLoginBtn');
    assert.equal(await qm.hidden('manualLoginParams'), true);
    assert.equal(await qm.hidden('toggleManualLogin'), false);
    assert.equal(await qm.hidden('loginProviders'), false);
    assert.equal(await qm.text('loginTitle'), 'Quillmark Agent');
    assert.equal(await qm.text('loginSubtitle'), 'Sign in to start tracking');
  } finally {
    await qm.close();
  }
});

test('a pasted token signs in: trimmed code, toast, profile, settings', async () => {
  const qm = await openSettled({
    answers: {
      login_with_code: (args, n, fake) => fake.hold('login_with_code'),
      check_ollama: { online: true },
    },
  });
  try {
    await qm.click('toggleManualLogin');
    await qm.page.fill('#manualCodeInput', '  eyJ.token.sig \n');
    await qm.click('manualLoginBtn');
    await qm.settle();
    assert.equal(await qm.text('manualLoginBtn'), 'Verifying...');
    assert.equal(await qm.disabled('manualLoginBtn'), true);
    assert.deepEqual((await qm.calls('login_with_code')).map((c) => c.args), [{ code: 'eyJ.token.sig' }]);
    await qm.release('login_with_code', GOOGLE_SESSION);
    await qm.settle();
    assert.deepEqual(await qm.toasts(), [{ kind: 'success', text: 'Login Successful' }]);
    assert.equal(await qm.hidden('mainApp'), false);
    assert.equal(await qm.text('userName'), 'Ada Lovelace');
    assert.equal(await qm.text('manualLoginBtn'), 'Login with Code');
    assert.equal(await qm.disabled('manualLoginBtn'), false);
    assert.equal(await qm.page.inputValue('#manualCodeInput'), '');
    assert.equal(await qm.text('statInterval'), '60s');
    assert.equal(await qm.text('ollamaStatus'), 'Local Server Ready');
  } finally {
    await qm.close();
  }
});

test('a refused pasted token shows the error toast and leaves the sign-in screen', async () => {
  const qm = await openSettled({ answers: { login_with_code: fail('Invalid token: 401 Unauthorized') } });
  try {
    await qm.click('toggleManualLogin');
    await qm.page.fill('#manualCodeInput', 'bad');
    await qm.click('manualLoginBtn');
    await qm.settle();
    assert.deepEqual(await qm.toasts(), [{ kind: 'error', text: 'Login Failed: Invalid token: 401 Unauthorized' }]);
    assert.ok(qm.consoleLines.includes('Invalid token: 401 Unauthorized'));
    assert.equal(await qm.hidden('mainApp'), true);
    assert.equal(await qm.text('manualLoginBtn'), 'Login with Code');
    assert.equal(await qm.disabled('manualLoginBtn'), false);
  } finally {
    await qm.close();
  }
});

const PROFILES = [
  {
    name: 'full profile',
    user: { display_name: 'Ada', email: 'ada@example.com', provider: 'google', avatar_url: null },
    shown: { userName: 'Ada', userEmail: 'ada@example.com', loginBadge: 'Google', userInitial: 'A' },
  },
  {
    name: 'empty name and e-mail',
    user: { display_name: '', email: '', provider: 'google', avatar_url: null },
    shown: { userName: 'User', userEmail: 'google', loginBadge: 'Google', userInitial: '' },
  },
  {
    name: 'linear user',
    user: { display_name: 'Lin', email: null, provider: 'linear', avatar_url: null },
    shown: { userName: 'Lin', userEmail: 'linear', loginBadge: 'Linear', userInitial: 'L' },
  },
  {
    name: 'markup in the name',
    user: { display_name: '<img src=x onerror="window.__x=1">', email: '<b>e</b>', provider: 'jira', avatar_url: null },
    shown: { userName: '<img src=x onerror="window.__x=1">', userEmail: '<b>e</b>', loginBadge: 'Jira', userInitial: '<' },
  },
];

for (const { name, user, shown } of PROFILES) {
  test(`the user card: ${name}`, async () => {
    const session = { ...GOOGLE_SESSION, provider: user.provider, user: { id: 'u', ...user } };
    const qm = await openSettled({ answers: { get_auth_session: session } });
    try {
      for (const [id, text] of Object.entries(shown)) assert.equal(await qm.text(id), text, id);
      assert.equal(await qm.page.evaluate(() => document.querySelectorAll('#userProfile img:not(#userAvatar), #userProfile b').length), 0);
      assert.equal(await qm.page.evaluate(() => window.__x), undefined);
    } finally {
      await qm.close();
    }
  });
}

// A 2 x 2 PNG.
const PICTURE = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==',
  'base64',
);
const PICTURES = [
  { name: 'an https picture shows in place of the initial', url: 'https://lh3.googleusercontent.com/a/ada=s96-c', shown: true, violations: 0 },
  { name: 'an https picture that is gone leaves the initial', url: 'https://images.example.com/gone.png', gone: true, shown: false, violations: 0 },
  { name: 'a picture over plain http is refused; the initial stays', url: 'http://images.example.com/a.png', shown: false, violations: 1 },
];

for (const { name, url, gone, shown, violations } of PICTURES) {
  test(`the user's picture: ${name}`, async () => {
    const session = { ...GOOGLE_SESSION, user: { ...GOOGLE_SESSION.user, avatar_url: url } };
    const qm = await openSettled({
      answers: { get_auth_session: session },
      routes: { [url]: gone ? { status: 404, contentType: 'text/plain', body: 'Not Found' } : { contentType: 'image/png', body: PICTURE } },
    });
    try {
      // Its load has been tried, and its outcome handled.
      await eventually(() =>
        qm.page.evaluate((u) => {
          const img = document.getElementById('userAvatar');
          return img.getAttribute('src') === u && img.complete;
        }, url),
      );
      await qm.settle();
      assert.equal(await qm.hidden('userAvatar'), !shown);
      assert.equal(await qm.page.evaluate(() => document.getElementById('userAvatar').naturalWidth), shown ? 2 : 0);
      assert.equal(await qm.text('userInitial'), 'A');
      // Asked for exactly when the policy lets it go.
      assert.deepEqual(qm.routed, violations === 0 ? [url] : []);
      const raised = await qm.violations();
      assert.equal(raised.length, violations, JSON.stringify(raised));
      if (violations) assert.deepEqual(raised[0], { directive: 'img-src', blocked: url });
      assert.deepEqual(qm.outside, []);
    } finally {
      await qm.close();
    }
  });
}

test('a Jira session refreshes the task list from showMainApp and afterSignIn', async () => {
  const qm = await openSettled({ answers: { get_auth_session: JIRA_SESSION } });
  try {
    assert.equal(await qm.count('fetch_jira_tasks'), 2);
    await qm.advance(1000);
    assert.equal(await qm.count('fetch_jira_tasks'), 2);
  } finally {
    await qm.close();
  }
});

test('sign-out goes back to the sign-in screen and keeps the rest', async () => {
  const qm = await openSettled({ answers: { get_auth_session: GOOGLE_SESSION } });
  try {
    await qm.click('logoutBtn');
    await qm.settle();
    assert.equal(await qm.count('logout'), 1);
    assert.equal(await qm.hidden('loginScreen'), false);
    assert.equal(await qm.hidden('mainApp'), true);
    // A capture afterwards carries "Developer" as the user.
    await qm.click('captureBtn');
    await qm.settle();
    assert.equal(await qm.page.evaluate(() => document.querySelector('#activityList .feed-meta strong').textContent), 'Developer');
  } finally {
    await qm.close();
  }
});

test('a failing sign-out only logs and stays signed in', async () => {
  const qm = await openSettled({ answers: { get_auth_session: GOOGLE_SESSION, logout: fail('store locked') } });
  try {
    await qm.click('logoutBtn');
    await qm.settle();
    assert.ok(qm.consoleLines.includes('Logout failed: store locked'));
    assert.equal(await qm.hidden('mainApp'), false);
  } finally {
    await qm.close();
  }
});

test('a failing session check logs and shows the sign-in screen', async () => {
  const qm = await openSettled({ answers: { get_auth_session: fail('no store') } });
  try {
    assert.ok(qm.consoleLines.includes('[Auth] No session: no store'));
    assert.equal(await qm.hidden('loginScreen'), false);
  } finally {
    await qm.close();
  }
});
