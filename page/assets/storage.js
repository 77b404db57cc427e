// The page's keys in the web view's local storage. Storage that is unavailable
// reads as empty and ignores writes.

export const JIRA_LINKED = 'quillmark_jira_linked';
export const LINEAR_LINKED = 'quillmark_linear_linked';
export const TEAM_CODE = 'quillmark_team_code';

export function readKey(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeKey(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Nothing to do: the link simply is not remembered.
  }
}

export function removeKey(key) {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // As above.
  }
}
