// The task select: open Jira issues and assigned Linear issues, flat or grouped by
// status, with "General / No Ticket" and the manual task.
import { invoke, errorText } from './bridge.js';
import { $, option, textOf } from './dom.js';
import { state, sessionProvider } from './state.js';

// Status words in the order their groups are shown.
const STATUS_ORDER = ['in progress', 'started', 'to do', 'todo', 'backlog', 'done', 'completed'];

function asList(answer, what) {
  if (!Array.isArray(answer)) throw new Error(`${what}: the answer is not a list`);
  return answer;
}

// Position of the first word of the fixed order that the status contains; null when
// none is contained.
export function statusPosition(status) {
  const lower = status.toLowerCase();
  const at = STATUS_ORDER.findIndex((word) => lower.includes(word));
  return at === -1 ? null : at;
}

// [{status, tasks}] in display order.
export function groupTasks(tasks) {
  const groups = [];
  const byStatus = new Map();
  for (const task of tasks) {
    let group = byStatus.get(task.status);
    if (!group) {
      group = { status: task.status, position: statusPosition(task.status), tasks: [] };
      byStatus.set(task.status, group);
      groups.push(group);
    }
    group.tasks.push(task);
  }
  return groups.sort((a, b) => {
    if (a.position !== null && b.position !== null) return a.position - b.position;
    if (a.position !== null) return -1;
    if (b.position !== null) return 1;
    return a.status.localeCompare(b.status);
  });
}

function jiraTask(issue) {
  return { key: textOf(issue.key), title: textOf(issue.summary), status: textOf(issue.status) || 'Unknown' };
}

// Keyed by the identifier ("ENG-1"); the id only stands in when there is none, as
// in the flat list, so one issue is one ticket whichever list it was chosen from.
function linearKey(issue) {
  return textOf(issue.identifier) || textOf(issue.id);
}

function linearTask(issue) {
  return { key: linearKey(issue), title: textOf(issue.title), status: textOf(issue.state) || 'Unknown' };
}

export async function refreshTaskList() {
  const select = $('jiraSelect');
  const button = $('refreshJiraBtn');
  button.disabled = true;
  select.replaceChildren(option('Loading...', ''));
  try {
    const provider = sessionProvider();
    const tasks = [];
    if (state.linkedProviders.jira || provider === 'jira') {
      tasks.push(...asList(await invoke('fetch_jira_tasks'), 'Jira').map(jiraTask));
    }
    if (state.linkedProviders.linear || provider === 'linear') {
      tasks.push(...asList(await invoke('fetch_linear_tasks'), 'Linear').map(linearTask));
    }
    select.replaceChildren(option('Select Task...', ''), option('General / No Ticket', 'General'));
    for (const group of groupTasks(tasks)) {
      const optgroup = document.createElement('optgroup');
      optgroup.label = group.status;
      for (const task of group.tasks) optgroup.append(option(`[${task.key}] ${task.title}`, task.key));
      select.append(optgroup);
    }
    select.append(option('Other (Type Manual)', 'MANUAL'));
  } catch (error) {
    console.error('[UI] Refresh tasks failed:', errorText(error));
    select.replaceChildren(
      option('Not connected', ''),
      option('General / No Ticket', 'General'),
      option('Manual Task', 'MANUAL'),
    );
  } finally {
    button.disabled = false;
  }
}

// The two loaders add a tracker's issues to the select as they come. Each answers
// whether the tracker had any: the caller then marks it linked.
export async function loadJiraTasks() {
  const select = $('jiraSelect');
  const button = $('refreshJiraBtn');
  button.disabled = true;
  button.textContent = '⏳';
  try {
    const issues = await invoke('fetch_jira_tasks');
    console.log('[UI] Jira tasks:', issues);
    for (const stale of Array.from(select.options).slice(2)) stale.remove();
    const list = asList(issues, 'Jira');
    for (const issue of list) select.append(option(`${textOf(issue.key)}: ${textOf(issue.summary)}`, textOf(issue.key)));
    return list.length > 0;
  } catch (error) {
    console.error('[UI] Failed to load Jira tasks:', errorText(error));
    return false;
  } finally {
    button.disabled = false;
    button.textContent = '↻';
  }
}

export async function loadLinearTasks() {
  const select = $('jiraSelect');
  try {
    const issues = await invoke('fetch_linear_tasks');
    console.log('[UI] Linear tasks:', issues);
    const list = asList(issues, 'Linear');
    for (const issue of list) {
      const key = linearKey(issue);
      select.append(option(`${key}: ${textOf(issue.title)}`, key));
    }
    return list.length > 0;
  } catch (error) {
    console.error('[UI] Failed to load Linear tasks:', errorText(error));
    return false;
  }
}

// The task and ticket a capture cycle sends, read from the select now.
export function chosenTask() {
  const select = $('jiraSelect');
  const value = select.value;
  if (value === 'MANUAL') return { task: $('manualTask').value || 'Manual Work', ticket: null };
  if (value) return { task: select.options[select.selectedIndex].text, ticket: value };
  return { task: 'General', ticket: null };
}
