// The two pages the sign-in listener shows in the browser.
#pragma once

#include <string>

namespace qm::auth {

// Hands the address fragment (where the team backend puts the tokens; a browser
// never sends it to a server), the query and state to "/token" in a POST body, and
// takes the fragment out of the browser's history first. state is the pending
// sign-in's one-time value: only a page of the listener's own origin can read it.
std::string token_capture_page(const std::string& state);

extern const char* const LOGIN_SUCCESS_PAGE;

}  // namespace qm::auth
