// The window shell: opens the one window with the page and runs the event loop.
// The only part of the program that talks to GTK and WebKit.
#pragma once

#include "shell/app_config.hpp"
#include "shell/bridge.hpp"
#include "shell/main_queue.hpp"

namespace qm::shell {

// Exit status of a start-up that failed (no display, no window).
inline constexpr int kStartupFailure = 101;

// Opens the main window with the page and runs the event loop on the calling thread
// until the window closes (its close button, or SIGTERM or SIGINT, which close it the
// same way). Returns 0 after the window closed, kStartupFailure (with a message on
// standard error) when the window system or the window cannot be opened.
//
// Environment read here: QUILLMARK_WEBDRIVER=1 allows WebDriver automation (never
// otherwise); QUILLMARK_STARTUP_PROBE=1 prints one "[startup]" line with the
// monotonic clock when the page has loaded, for the start-up benchmark.
int run(const AppConfig& config, Commands commands);

}  // namespace qm::shell
