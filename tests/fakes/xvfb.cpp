#include "fakes/xvfb.hpp"

#include <poll.h>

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
    // Xvfb writes the display number once it accepts connections.
    pollfd ready{child_.stdout_pipe().get(), POLLIN, 0};
    if (::poll(&ready, 1, 15000) <= 0) return;
    process::LineReader reader(child_.stdout_pipe().get());
    auto line = reader.next();
    if (line && *line && !(*line)->empty()) display_ = ":" + **line;
}

Xvfb::~Xvfb() {
    (void)child_.kill();
    (void)child_.wait();
}

}  // namespace qm::fakes
