#include "process/browser.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>

#include "process/process.hpp"

namespace qm::process {
namespace {

using Clock = std::chrono::steady_clock;

// More than any opener's complaint; the rest is read and dropped.
constexpr size_t kMaxDescription = 2048;

bool is_web_or_mail_address(std::string_view url) {
    for (std::string_view scheme : {"http://", "https://", "mailto:"}) {
        if (url.size() < scheme.size()) continue;
        bool same = true;
        for (size_t i = 0; i < scheme.size() && same; ++i) {
            char c = url[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == scheme[i];
        }
        if (same) return true;
    }
    return false;
}

Result<Child> start_opener(const std::string& url, Stdio err) {
    if (!is_web_or_mail_address(url)) return fail("only web and mail addresses are opened in the browser");
    Command command;
    command.program = "xdg-open";
    command.args = {url};
    command.in = Stdio::null();
    command.err = err;
    return spawn(command);
}

// Reads what the pipe holds now; false once it is closed or broken.
bool read_available(int fd, std::string& into) {
    char chunk[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return true;
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        into.append(chunk, static_cast<size_t>(n));
        if (into.size() > kMaxDescription) into.resize(kMaxDescription);
    }
}

// A browser the opener started may keep writing to the pipe for as long as it runs:
// someone has to go on reading, or it would stall (or die of SIGPIPE once we close).
void drain_in_background(UniqueFd pipe) {
    std::thread([fd = pipe.release()] {
        UniqueFd owned(fd);
        char chunk[4096];
        for (;;) {
            ssize_t n = read(owned.get(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
        }
    }).detach();
}

std::string trimmed(std::string text) {
    const char* space = " \t\r\n";
    text.erase(0, text.find_first_not_of(space));
    size_t end = text.find_last_not_of(space);
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

std::string describe_failure(const ExitStatus& status, const std::string& err) {
    std::string said = trimmed(err);
    if (!said.empty()) return said;
    if (status.signal) return "xdg-open was ended by signal " + std::to_string(*status.signal);
    return "xdg-open exited with status " + std::to_string(status.code.value_or(-1));
}

}  // namespace

Result<void> open_in_browser(const std::string& url) {
    auto child = start_opener(url, Stdio::inherit());
    if (!child) return fail(child.error());
    // The opener may stay until the browser it started ends; never wait for it.
    child->detach();
    return {};
}

Result<void> open_in_browser_and_wait(const std::string& url, std::chrono::milliseconds patience) {
    auto child = start_opener(url, Stdio::pipe());
    if (!child) return fail(child.error());
    UniqueFd err = std::move(child->stderr_pipe());
    std::string said;
    bool open = true;
    const auto deadline = Clock::now() + patience;
    for (;;) {
        auto ended = child->try_wait();
        if (!ended) {
            child->detach();
            return {};  // cannot tell: as good as opened
        }
        if (*ended) {
            if (open) open = read_available(err.get(), said);
            if (open) drain_in_background(std::move(err));
            if ((*ended)->success()) return {};
            return fail(describe_failure(**ended, said));
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        // Woken by its output or its end (the pipe closes), else checked every 20 ms.
        pollfd p{open ? err.get() : -1, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::min<long>(left, 20))) > 0 && open) open = read_available(err.get(), said);
    }
    // Still running: a browser in the foreground. It is reaped whenever it ends.
    if (open) drain_in_background(std::move(err));
    child->detach();
    return {};
}

}  // namespace qm::process
