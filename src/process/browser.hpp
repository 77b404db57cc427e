// Opening an address in the desktop's default browser.
#pragma once

#include <string>

#include "core/result.hpp"

namespace qm::process {

// Hands url to "xdg-open" (found on PATH, started without a shell) and returns at
// once; the opener is reaped in the background whenever it ends. Only web and mail
// addresses (http:, https:, mailto:) are handed over, so an address can never reach
// the opener as one of its options or as a local file. Fails with the reason, or
// with the operating system's description when xdg-open cannot be started.
Result<void> open_in_browser(const std::string& url);

}  // namespace qm::process
