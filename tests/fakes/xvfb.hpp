// An X server of the test's own: Xvfb on a display number it picks itself
// (-displayfd), reachable only through its local socket, stopped on destruction.
#pragma once

#include <string>

#include "process/process.hpp"

namespace qm::fakes {

class Xvfb {
public:
    // geometry as Xvfb takes it for screen 0, e.g. "1920x1080x24".
    explicit Xvfb(const std::string& geometry = "1280x1024x24");
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ok() const { return !display_.empty(); }
    // ":N", or "" when the server did not start.
    const std::string& display() const { return display_; }

private:
    process::Child child_;
    std::string display_;
};

}  // namespace qm::fakes
