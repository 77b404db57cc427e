// Opening an address in the desktop's default browser: the one opener of the
// process module, under the name the sign-in code uses.
#pragma once

#include "process/browser.hpp"

namespace qm::oauth {

using process::open_in_browser;

}  // namespace qm::oauth
