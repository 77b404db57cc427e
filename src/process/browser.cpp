#include "process/browser.hpp"

#include <string_view>

#include "process/process.hpp"

namespace qm::process {
namespace {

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

}  // namespace

Result<void> open_in_browser(const std::string& url) {
    if (!is_web_or_mail_address(url)) return fail("only web and mail addresses are opened in the browser");
    Command command;
    command.program = "xdg-open";
    command.args = {url};
    command.in = Stdio::null();
    auto child = spawn(command);
    if (!child) return fail(child.error());
    // The opener may stay until the browser it started ends; never wait for it.
    child->detach();
    return {};
}

}  // namespace qm::process
