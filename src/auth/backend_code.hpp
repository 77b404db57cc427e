// The Google sign-in through the team backend's auth service, with PKCE (RFC 7636,
// S256): the authorization address a start opens, and the exchange of the auth code
// that the service sends back for the session. The code alone signs no one in:
// only the verifier of the start that asked for it turns it into tokens, so a code
// or a fragment that another page plants at the redirect address stores nothing.
#pragma once

#include <optional>
#include <string>

#include "auth/session.hpp"
#include "core/result.hpp"

namespace qm::auth {

// <VITE_SUPABASE_URL>/auth/v1/authorize?provider=google&redirect_to=<REDIRECT_URI,
// percent-encoded>&code_challenge=<challenge>&code_challenge_method=s256. The redirect
// address is exactly the registered one: the service sends any other to its Site URL.
std::string backend_authorize_url(const std::string& challenge);

struct BackendSignIn {
    std::string access_token;
    std::optional<std::string> refresh_token;
    AuthUser user;  // mapped as fetch_backend_user maps the service's user
};

// POST <VITE_SUPABASE_URL>/auth/v1/token?grant_type=pkce with "apikey" and the JSON
// body {"auth_code", "code_verifier"}, following no redirect. The failure text never
// holds the code or the verifier: "The team backend refused the code (404 Not Found:
// flow_state_not_found)" when the service turns it down (another start's code, one
// used before, unknown or expired), else the HTTP client's or the reader's words.
Result<BackendSignIn> exchange_backend_code(const std::string& code, const std::string& verifier);

}  // namespace qm::auth
