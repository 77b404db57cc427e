// Opening an address in the desktop's default browser.
#pragma once

#include <chrono>
#include <string>

#include "core/result.hpp"

namespace qm::process {

// Hands url to "xdg-open" (found on PATH, started without a shell) and returns at
// once; the opener is reaped in the background whenever it ends. Only web and mail
// addresses (http:, https:, mailto:) are handed over, so an address can never reach
// the opener as one of its options or as a local file. Fails with the reason, or
// with the operating system's description when xdg-open cannot be started.
Result<void> open_in_browser(const std::string& url);

// Like open_in_browser, but blocks the calling thread (never the window's) for the
// opener's verdict: an opener that hands the address to a running browser ends at
// once, and its failure comes back in its own words (what it wrote to stderr, else
// its exit status). One still running after `patience` is taken to be the browser
// itself, running in the foreground: the address counts as opened.
Result<void> open_in_browser_and_wait(const std::string& url,
                                      std::chrono::milliseconds patience = std::chrono::seconds(3));

}  // namespace qm::process
