// Browser sign-in: the start (`start_auth`), the pending sign-in `OAUTH_STATE`, the
// trackers' OAuth clients, and the two callback listeners that finish a sign-in:
// the code flow for Jira and Linear, and Google through the team backend's auth
// service, whose code is exchanged with the start's PKCE verifier too. Both take
// the code from the query of the redirect; nothing in a fragment is ever a sign-in.
#pragma once

#include <optional>
#include <string>

#include "core/result.hpp"
#include "oauth/callback_listener.hpp"
#include "oauth/oauth_client.hpp"

namespace qm::auth {

using oauth::CALLBACK_PORT;
using oauth::REDIRECT_URI;

// The pending sign-in: the PKCE verifier, the provider, and the state the redirect
// must carry back (none for Google: the auth service keeps the challenge with the
// code it issues). One sign-in at a time; a completed sign-in clears it.
struct OAuthState {
    std::optional<std::string> verifier;
    std::optional<std::string> provider;
    std::optional<std::string> expected_state;
};
void set_oauth_state(std::optional<std::string> verifier, std::optional<std::string> provider,
                     std::optional<std::string> expected_state);
OAuthState get_oauth_state();
// Clears the pending sign-in if it is still `ended`, the one that just completed.
void finish_pending_sign_in(const OAuthState& ended);

// The OAuth client of "jira" or "linear"; "Unknown provider" or
// "Missing client ID for <provider>" otherwise.
Result<oauth::OAuthClient> create_oauth_client(const std::string& provider);

// Opens the browser at the provider's sign-in and starts the listener that will
// receive its redirect, replacing any listener an earlier start left waiting; answers
// once the opener has given its verdict. Callers run one start at a time (the
// command table's sign-in worker), so that the last start's pending sign-in and its
// listener always go together.
Result<std::string> start_auth(const std::string& provider);

// What the listeners do with one request, for tests that drive them without a browser.
oauth::CallbackAnswer handle_code_callback(const oauth::CallbackRequest& request);
oauth::CallbackAnswer handle_google_callback(const oauth::CallbackRequest& request);

}  // namespace qm::auth
