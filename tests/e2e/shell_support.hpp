// Helpers for driving the real window program: a private X server, child processes
// with their own environment, a WebDriver session, and X window look-ups.
#pragma once

#include "e2e/eventually.hpp"
#include "fakes/xvfb.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace qm::e2e {

// A child process; killed (by its own id) when the object goes away.
class Child {
public:
    Child() = default;
    // env: the full environment of the child.
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::filesystem::path& cwd, const std::filesystem::path& output);
    ~Child();
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;

    pid_t pid() const { return pid_; }
    bool running();
    // The exit status (or 128 + signal), or nothing when it did not end in time.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void stop();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A private X server for the test (picks its own free display).
using XServer = qm::fakes::Xvfb;

// A temp folder used as HOME and XDG folders for one test; removed afterwards.
class TempHome {
public:
    TempHome();
    ~TempHome();
    const std::filesystem::path& path() const { return path_; }
    // DISPLAY, HOME, the XDG folders and PATH (with `extra_path` first, if given).
    std::map<std::string, std::string> env(const std::string& display,
                                           const std::string& extra_path = {}) const;

private:
    std::filesystem::path path_;
};

// A free TCP port on 127.0.0.1 (bound and released).
int free_port();

// WebKitWebDriver on 127.0.0.1 and at most one session.
class WebDriver {
public:
    WebDriver(std::map<std::string, std::string> env, const std::filesystem::path& dir);
    ~WebDriver();

    // Starts a session of the program at `binary`; the error is the driver's message.
    Result<std::string> start_session(const std::string& binary);
    void end_session();
    // Runs an async script (the last argument is the completion callback, after
    // `args`) and answers the value it completed with.
    Result<json> execute_async(const std::string& script, const json& args = json::array());
    // A script with its arguments (`arguments[i]` in the page).
    Result<json> execute(const std::string& script, const json& args = json::array());
    // Calls window.quillmark.invoke(name, args) in the page: {"ok": value} or
    // {"err": message}, or {"driver_error": text} when the script itself failed.
    json invoke(const std::string& name, const std::string& args_js = "{}");
    // Waits until the page has built its agent as it does on every load
    // (initialize_agent), so that a test's own calls come after it.
    bool wait_for_page_agent();
    // The same, with the answer as the page's JSON.stringify text: {"ok": text}.
    json invoke_text(const std::string& name, const std::string& args_js = "{}");
    Result<std::string> current_url();
    // The driver's reference of the element matching a CSS selector.
    Result<std::string> find(const std::string& css);
    // Clicks the element matching a CSS selector, as a user would: first waiting for
    // the toasts that lie over it to go. Anything else in the way fails with the
    // driver's own message ("element click intercepted").
    Result<json> click(const std::string& css);
    // The window's page as PNG bytes.
    Result<std::string> screenshot_png();
    // The same, written to a PNG file.
    Result<std::filesystem::path> screenshot(const std::filesystem::path& png);
    // Types text into the element matching a CSS selector, key by key.
    Result<json> type(const std::string& css, const std::string& text);
    // The driver's process id; the program under test runs below it.
    pid_t pid() const { return child_.pid(); }

private:
    Result<json> call(const std::string& method, const std::string& path, const json& body);

    int port_ = 0;
    Child child_;
    std::string session_;
};

struct WindowInfo {
    unsigned id = 0;
    int width = 0;
    int height = 0;
    std::optional<std::pair<int, int>> min_size;  // from WM_NORMAL_HINTS
    std::optional<std::pair<int, int>> max_size;
    std::optional<std::pair<int, int>> icon_size;  // first picture of _NET_WM_ICON
};

// The main window's title, as the window manager shows it.
inline constexpr const char* kWindowTitle = "Quillmark AI - Developer Productivity Agent";

// Polls the display for a top-level window with this title.
std::optional<WindowInfo> find_window(const std::string& display, const std::string& title,
                                      std::chrono::milliseconds timeout);

// The window's picture as the X server shows it (its pixels, inferiors included),
// or nothing when it cannot be read.
std::optional<std::string> window_picture(const std::string& display, unsigned window);

// Asks the window to close, as a window manager's close button does (WM_DELETE_WINDOW).
bool close_window(const std::string& display, unsigned window);

std::string read_text(const std::filesystem::path& path);

// Writes an executable shell script with `body` after its "#!/bin/sh" line.
void write_script(const std::filesystem::path& path, const std::string& body);

// A stand-in model server at root/local_llm/bin/llama-server that runs `body`, with the
// model files the program looks for beside it.
void write_model_server(const std::filesystem::path& root, const std::string& body);

// The running children of `parent` whose process name (as /proc/<pid>/comm holds it,
// cut to 15 bytes) starts with `name`, lowest id first.
std::vector<pid_t> child_processes(pid_t parent, const std::string& name);

// An async WebDriver script that calls window.quillmark.invoke(name, args) in the page
// and completes with {ok: value} or {err: message}.
std::string invoke_script(const std::string& name, const std::string& args_js = "{}");

}  // namespace qm::e2e
