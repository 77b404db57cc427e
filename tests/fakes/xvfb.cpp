#include "fakes/xvfb.hpp"

#include <poll.h>

#include <cerrno>
#include <chrono>

namespace qm::fakes {

Xvfb::Xvfb(const std::string& geometry) {
    process::Command command;
    command.program = "Xvfb";
    // -noreset: what a test drew stays when its drawing connection closes.
    command.args = {"-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", geometry};
    command.out = process::Stdio::pipe();
    command.err = process::Stdio::null();
    auto child = process::spawn(command);
    if (!child) return;
    child_ = std::move(*child);
    // Xvfb writes the display number once it accepts connections; on a loaded
    // machine that can take well over ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    pollfd ready{child_.stdout_pipe().get(), POLLIN, 0};
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (n > 0) break;
        if (n == 0 || errno != EINTR) return;
    }
    process::LineReader reader(child_.stdout_pipe().get());
    auto line = reader.next();
    if (line && *line && !(*line)->empty()) display_ = ":" + **line;
}

Xvfb::~Xvfb() {
    (void)child_.kill();
    (void)child_.wait();
}

}  // namespace qm::fakes
