#include "oauth/browser.hpp"

#include "process/process.hpp"

namespace qm::oauth {

Result<void> open_in_browser(const std::string& url) {
    process::Command command;
    command.program = "xdg-open";
    command.args = {url};
    command.in = process::Stdio::null();
    auto child = process::spawn(command);
    if (!child) return fail(child.error());
    // The opener may stay until the browser it started ends; never wait for it.
    child->detach();
    return {};
}

}  // namespace qm::oauth
