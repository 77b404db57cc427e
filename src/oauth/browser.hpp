// Opening an address in the desktop's default browser.
#pragma once

#include <string>

#include "core/result.hpp"

namespace qm::oauth {

// Hands url to "xdg-open" (found on PATH, started without a shell) and reaps it in
// the background; fails with the operating system's description when it cannot be
// started.
Result<void> open_in_browser(const std::string& url);

}  // namespace qm::oauth
