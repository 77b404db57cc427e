// The page's start: handlers and timers first, then the agent and the session check.
import { $ } from './dom.js';
import { state } from './state.js';
import { readKey, TEAM_CODE } from './storage.js';
import { bootstrapPage, loginWithProvider, signOut, registerManualEntry } from './session.js';
import { linkProvider, markSavedLinks } from './links.js';
import { refreshTaskList } from './tasks.js';
import { joinTeamFromCode, onTeamChosen, showSavedTeamCode } from './teams.js';
import { registerMonitoring, registerResume, registerTestReport } from './monitoring.js';
import { registerHistory } from './history.js';

const FIRST_REFRESH_MS = 1000;

console.log('[Quillmark] Script starting...');
console.log('[Quillmark] Imports loaded successfully');

$('teamSelect').addEventListener('change', onTeamChosen);
window.handleLoginClick = loginWithProvider;

state.savedTeamCode = readKey(TEAM_CODE) || '';
$('linkJiraBtn').addEventListener('click', () => linkProvider('jira'));
$('linkLinearBtn').addEventListener('click', () => linkProvider('linear'));
$('joinTeamBtn').addEventListener('click', joinTeamFromCode);
showSavedTeamCode(state.savedTeamCode);

markSavedLinks();

$('refreshJiraBtn').addEventListener('click', () => refreshTaskList());
setTimeout(() => {
  if (state.linkedProviders.jira || state.linkedProviders.linear) refreshTaskList();
}, FIRST_REFRESH_MS);

for (const provider of ['google', 'jira', 'linear']) {
  const button = $(`login${provider.charAt(0).toUpperCase()}${provider.slice(1)}`);
  button.onclick = () => loginWithProvider(provider);
}
$('logoutBtn').addEventListener('click', signOut);

registerMonitoring();

registerResume(bootstrapPage());

$('jiraSelect').addEventListener('change', (event) => {
  $('manualTask').hidden = event.target.value !== 'MANUAL';
});

registerTestReport();
registerHistory();
registerManualEntry();
