// Page state shared by the screens; it lives as long as the page.

export const state = {
  // The sign-in record last received (AuthSession) and its user (AuthUser).
  currentSession: null,
  currentUser: null,
  // Trackers whose issues go into the task select.
  linkedProviders: { jira: false, linear: false },
  // A team code to prefill.
  savedTeamCode: '',
};

export function sessionProvider() {
  const session = state.currentSession;
  return session && typeof session === 'object' ? session.provider : undefined;
}
