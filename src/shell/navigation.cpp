#include "shell/navigation.hpp"

#include <cctype>

#include "shell/bridge.hpp"

namespace qm::shell {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool opens_in_browser(std::string_view uri) {
    const std::string head = lower(uri.substr(0, 8));
    return head.starts_with("http://") || head.starts_with("https://") || head.starts_with("mailto:");
}

// "scheme://host[:port]" (user names and passwords left out), or "scheme:" for an
// address without a host.
std::string origin_of(std::string_view uri) {
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0) return "an address without a scheme";
    const std::string scheme = lower(uri.substr(0, colon));
    std::string_view rest = uri.substr(colon + 1);
    if (!rest.starts_with("//")) return scheme + ":";
    rest.remove_prefix(2);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    return scheme + "://" + std::string(rest);
}

}  // namespace

NavigationVerdict judge_navigation(const Navigation& navigation, std::string_view dev_address) {
    if (is_app_address(navigation.uri, dev_address)) {
        return navigation.new_window ? NavigationVerdict::Drop : NavigationVerdict::Load;
    }
    if (navigation.link_clicked && navigation.user_gesture && !navigation.redirect && opens_in_browser(navigation.uri)) {
        return NavigationVerdict::OpenInBrowser;
    }
    return NavigationVerdict::Drop;
}

std::string dropped_navigation_line(std::string_view uri) {
    std::string origin = origin_of(uri);
    // A control character would break the line apart.
    for (char& c : origin) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return "[Quillmark] Dropped a navigation away from the app's page, to " + origin;
}

}  // namespace qm::shell
