// The two pages the sign-in listener shows in the browser.
#pragma once

namespace qm::auth {

// Hands the address fragment (where the team backend puts the tokens; a browser
// never sends it to a server) and the query to "/token" in a POST body, and takes
// the fragment out of the browser's history first.
extern const char* const TOKEN_CAPTURE_PAGE;

extern const char* const LOGIN_SUCCESS_PAGE;

}  // namespace qm::auth
