// What surrounds a capture beyond the screenshot: the git state of a folder and the
// foreground window of the desktop session.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace qm::context {

struct GitContext {
    std::string branch;
    std::optional<std::string> last_commit;
    bool has_changes = false;
};

struct SystemContext {
    std::optional<std::string> app;
    std::optional<std::string> title;
    std::optional<std::string> file;
    std::optional<std::string> language;  // never known
};

// Records in field order; absent values as null.
ojson to_json(const GitContext& context);
ojson to_json(const SystemContext& context);

// How git is run. Each query that outlives `timeout` is killed and counts as failed,
// so a stuck repository cannot hold the capture cycle.
struct GitProbe {
    std::string git = "git";  // looked up on PATH
    std::chrono::milliseconds timeout{10000};
};

// Branch, change flag and last commit message of the checkout at `folder`; nothing
// when the folder is missing, git cannot run, or git reports no branch.
std::optional<GitContext> get_git_context(const std::string& folder);
std::optional<GitContext> get_git_context(const std::string& folder, const GitProbe& probe);

// The window that has the focus, as the desktop session reports it.
struct ForegroundWindow {
    std::string app;
    std::string title;
};

// X11 (EWMH _NET_ACTIVE_WINDOW) on `display` (nullptr: $DISPLAY). The error text
// says why no window was found.
Result<ForegroundWindow> x11_foreground_window(const char* display);

// The record for a query's outcome: all fields absent when it failed; the file is the
// trimmed part of the title before its first " - ".
SystemContext system_context_from(const Result<ForegroundWindow>& window);

// The foreground window of the session; all fields absent without one.
SystemContext get_system_context();

}  // namespace qm::context
