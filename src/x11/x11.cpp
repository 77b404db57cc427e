#include "x11/x11.hpp"

#include <cstring>

namespace qm::x11 {

Display::Display(const char* name) {
    int number = 0;
    connection_ = xcb_connect(name && *name ? name : nullptr, &number);
    if (!connected()) return;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(connection_)); it.rem; --number, xcb_screen_next(&it)) {
        if (number == 0) {
            screen_ = it.data;
            break;
        }
    }
}

Display::~Display() {
    // xcb_connect always answers a connection object, even a failed one, to be freed here.
    if (connection_) xcb_disconnect(connection_);
}

bool Display::connected() const { return connection_ && !xcb_connection_has_error(connection_); }

xcb_atom_t existing_atom(xcb_connection_t* c, const char* name) {
    auto cookie = xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name);
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

}  // namespace qm::x11
