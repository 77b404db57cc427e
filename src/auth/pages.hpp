// The page the sign-in listener shows in the browser when a sign-in is done.
#pragma once

namespace qm::auth {

extern const char* const LOGIN_SUCCESS_PAGE;

}  // namespace qm::auth
