// Teams: join with a team code, and the active team select.
import { invoke, errorText } from './bridge.js';
import { $, option, setTextWithBold, textOf } from './dom.js';
import { showToast } from './toast.js';
import { cutText, MESSAGE_CHARS, NAME_CHARS } from './text.js';

const shortId = (id) => Array.from(textOf(id)).slice(0, 8).join('');

export async function loadTeams() {
  const select = $('teamSelect');
  const group = $('teamSelectorGroup');
  try {
    const answer = await invoke('get_user_teams');
    const teams = answer && Array.isArray(answer.teams) ? answer.teams : [];
    const activeId = answer && answer.active_team_id ? textOf(answer.active_team_id) : '';
    select.replaceChildren();
    if (teams.length === 0) {
      group.hidden = true;
      return;
    }
    for (const team of teams) {
      const id = textOf(team && team.team_id);
      const item = option(`${shortId(id)}... (${cutText(team && team.role, NAME_CHARS)})`, id);
      item.selected = id === activeId;
      select.append(item);
    }
    group.hidden = false;
    if (activeId) setTextWithBold($('teamStatus'), '✓ Active team: ', `${shortId(activeId)}...`);
    else setTextWithBold($('teamStatus'), '✓ Active team: ', 'none');
    console.log('[Team] Loaded', teams.length, 'teams, active:', activeId);
  } catch (error) {
    console.log('[Team] Could not load teams:', errorText(error));
    group.hidden = true;
  }
}

export async function onTeamChosen() {
  const teamId = $('teamSelect').value;
  if (!teamId) return;
  try {
    await invoke('set_active_team', { teamId });
    setTextWithBold($('teamStatus'), '✓ Active team: ', `${shortId(teamId)}...`);
    console.log('[Team] Switched active team to:', teamId);
  } catch (error) {
    console.error('[Team] Failed to set active team:', errorText(error));
  }
}

export async function joinTeamFromCode() {
  const token = $('teamCodeInput').value.trim();
  if (token === '') {
    showToast('Please enter a team code', 'error');
    return;
  }
  const button = $('joinTeamBtn');
  const status = $('teamStatus');
  button.disabled = true;
  button.textContent = 'Joining...';
  status.textContent = 'Validating code...';
  try {
    const answer = await invoke('join_team', { token });
    setTextWithBold(status, '✓ Joined team. ID: ', cutText(answer && answer.team_id, NAME_CHARS));
    showToast('Successfully joined the team!');
    await loadTeams();
  } catch (error) {
    status.textContent = `Failed to join: ${cutText(errorText(error), MESSAGE_CHARS)}`;
    showToast(`Error: ${errorText(error)}`, 'error');
  } finally {
    button.disabled = false;
    button.textContent = 'Join';
  }
}

export function showSavedTeamCode(code) {
  if (!code) return;
  $('teamCodeInput').value = code;
  setTextWithBold($('teamStatus'), '✓ Team code: ', cutText(code, NAME_CHARS));
}
