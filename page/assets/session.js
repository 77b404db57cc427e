// Sign-in: the start of the page, the session check, the two screens, the provider
// buttons with their wait, the pasted token and sign-out.
import { invoke, errorText } from './bridge.js';
import { $, setText, setBusy, saveContent, restoreContent, textOf, capitalize, sleep } from './dom.js';
import { state, sessionProvider } from './state.js';
import { showToast } from './toast.js';
import { cutText, NAME_CHARS } from './text.js';
import { checkServerStatus, loadIntervalStat } from './status.js';
import { refreshTaskList } from './tasks.js';
import { restoreLinkedProviders } from './links.js';
import { loadTeams } from './teams.js';

const LOGIN_ROUNDS = 30;
const LOGIN_ROUND_MS = 2000;

export async function bootstrapPage() {
  console.log('[Agent] Initializing backend...');
  try {
    await invoke('initialize_agent');
    console.log('[Agent] Backend initialized.');
  } catch (error) {
    console.error('Failed to init agent:', errorText(error));
  }
  if (await checkSession()) await afterSignIn();
}

export async function checkSession() {
  try {
    const session = await invoke('get_auth_session');
    if (session !== null && typeof session === 'object') {
      state.currentSession = session;
      state.currentUser = session.user && typeof session.user === 'object' ? session.user : null;
      showMainApp();
      return true;
    }
  } catch (error) {
    console.log('[Auth] No session:', errorText(error));
  }
  showLoginScreen();
  return false;
}

export function showLoginScreen() {
  $('mainApp').hidden = true;
  $('loginScreen').hidden = false;
}

function showAvatar(user) {
  const img = $('userAvatar');
  const name = textOf(user.display_name) || textOf(user.email);
  setText('userInitial', name ? Array.from(name)[0].toUpperCase() : '');
  const url = textOf(user.avatar_url);
  img.hidden = true;
  img.onload = () => {
    img.hidden = false;
  };
  // A picture that does not load (gone, refused, not https) leaves the initial.
  img.onerror = () => {
    img.hidden = true;
  };
  if (url) img.src = url;
  else img.removeAttribute('src');
}

export function showMainApp() {
  $('loginScreen').hidden = true;
  $('mainApp').hidden = false;
  const user = state.currentUser;
  if (user) {
    setText('userName', cutText(textOf(user.display_name) || 'User', NAME_CHARS));
    setText('userEmail', cutText(textOf(user.email) || textOf(user.provider), NAME_CHARS));
    showAvatar(user);
    setText('loginBadge', cutText(capitalize(textOf(user.provider)), NAME_CHARS));
  }
  if (sessionProvider() === 'jira') refreshTaskList();
  loadTeams();
  restoreLinkedProviders();
}

export async function afterSignIn() {
  try {
    await loadIntervalStat();
  } catch (error) {
    console.error('[UI] Could not read the settings:', errorText(error));
    return;
  }
  await checkServerStatus();
  if (sessionProvider() === 'jira') refreshTaskList();
}

export async function loginWithProvider(provider) {
  const button = $(`login${capitalize(String(provider))}`);
  if (!button || !['google', 'jira', 'linear'].includes(provider)) return;
  const saved = saveContent(button);
  const release = () => {
    button.disabled = false;
    restoreContent(button, saved);
  };
  button.disabled = true;
  setBusy(button, 'Connecting...');
  try {
    await invoke('start_auth', { provider });
  } catch (error) {
    window.alert(`Login failed: ${errorText(error)}`);
    release();
    return;
  }
  for (let round = 1; round <= LOGIN_ROUNDS; round += 1) {
    await sleep(LOGIN_ROUND_MS);
    setBusy(button, `Waiting for login... (${round}/${LOGIN_ROUNDS})`);
    await checkSession();
    if (state.currentSession) {
      release();
      await afterSignIn();
      return;
    }
  }
  release();
  showToast('Login timeout - please try again', 'error');
}

export async function signOut() {
  try {
    await invoke('logout');
    state.currentSession = null;
    state.currentUser = null;
    showLoginScreen();
  } catch (error) {
    console.error('Logout failed:', errorText(error));
  }
}

function setManualMode(manual) {
  $('manualLoginParams').hidden = !manual;
  $('toggleManualLogin').hidden = manual;
  $('loginProviders').hidden = manual;
  setText('loginTitle', manual ? 'Manual Code Login' : 'Quillmark Agent');
  setText('loginSubtitle', manual ? 'Enter your access token directly' : 'Sign in to start tracking');
}

export async function submitManualCode() {
  const input = $('manualCodeInput');
  const button = $('manualLoginBtn');
  const code = input.value.trim();
  if (code === '') {
    showToast('Please enter a valid code', 'error');
    return;
  }
  button.disabled = true;
  button.textContent = 'Verifying...';
  let session;
  try {
    session = await invoke('login_with_code', { code });
  } catch (error) {
    console.error(errorText(error));
    showToast(`Login Failed: ${errorText(error)}`, 'error');
    button.disabled = false;
    button.textContent = 'Login with Code';
    return;
  }
  // The token is a secret: it does not stay on screen once it has been used.
  input.value = '';
  showToast('Login Successful');
  state.currentSession = session;
  state.currentUser = session && typeof session.user === 'object' ? session.user : null;
  showMainApp();
  button.disabled = false;
  button.textContent = 'Login with Code';
  await afterSignIn();
}

export function registerManualEntry() {
  $('toggleManualLogin').addEventListener('click', (event) => {
    event.preventDefault();
    setManualMode(true);
  });
  $('cancelManualLoginBtn').addEventListener('click', () => setManualMode(false));
  $('manualLoginBtn').addEventListener('click', submitManualCode);
}
