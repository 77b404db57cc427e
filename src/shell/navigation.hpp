// What the window does with a navigation: the app's own page loads in it; a link the
// user clicked to a web or mail address opens in the desktop's browser; everything
// else that would lead away (scripts setting location, redirects, frames, pop-ups)
// is dropped.
#pragma once

#include <string>
#include <string_view>

namespace qm::shell {

enum class NavigationVerdict {
    Load,
    OpenInBrowser,
    Drop,
};

struct Navigation {
    std::string_view uri;
    bool new_window = false;    // asks for a window of its own (target="_blank", window.open)
    bool link_clicked = false;  // started by activating a link
    bool user_gesture = false;  // the user's own click or key, not a script on its own
    bool redirect = false;
};

// A new window is never made, not even for the app's own page.
NavigationVerdict judge_navigation(const Navigation& navigation, std::string_view dev_address);

// The line written for a navigation that was dropped. It names the address's scheme
// and host only: a path or query may carry what no log should hold.
std::string dropped_navigation_line(std::string_view uri);

}  // namespace qm::shell
