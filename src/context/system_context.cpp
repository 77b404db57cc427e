#include <cstdlib>
#include <cstring>
#include <memory>

#include "context/context.hpp"
#include "core/unicode.hpp"
#include "x11/x11.hpp"

namespace qm::context {

namespace {

using x11::Reply;

struct Property {
    xcb_atom_t type = XCB_ATOM_NONE;  // XCB_ATOM_NONE: the window has no such property
    uint8_t format = 0;
    std::string bytes;
};

// Reads a whole property of any type (xprop, for one, stores window ids as CARDINAL).
Result<Property> read_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name) {
    xcb_generic_error_t* error = nullptr;
    auto cookie = xcb_get_property(c, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 16);
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, &error));
    if (!reply) {
        int code = error ? error->error_code : 0;
        std::free(error);
        return fail("X11 error " + std::to_string(code) + " reading a window property");
    }
    Property property;
    property.type = reply->type;
    property.format = reply->format;
    auto length = xcb_get_property_value_length(reply.get());
    if (length > 0)
        property.bytes.assign(static_cast<const char*>(xcb_get_property_value(reply.get())),
                              static_cast<size_t>(length));
    return property;
}

// Text of a title or class property by its declared type: STRING is Latin-1;
// UTF8_STRING, and COMPOUND_TEXT as far as it is ASCII, read as UTF-8.
std::string property_text(xcb_atom_t type, std::string_view bytes) {
    if (type == XCB_ATOM_STRING) return unicode::latin1_to_utf8(bytes);
    return unicode::utf8_lossy(bytes);
}

}  // namespace

Result<ForegroundWindow> x11_foreground_window(const char* display) {
    x11::Display connection(display);
    if (!connection.connected()) return fail("no X11 display");
    if (!connection.screen()) return fail("no X11 screen");
    xcb_connection_t* c = connection.connection();
    xcb_window_t root = connection.screen()->root;

    // Only a window manager sets this; without one there is no foreground window.
    xcb_atom_t active_atom = x11::existing_atom(c, "_NET_ACTIVE_WINDOW");
    if (active_atom == XCB_ATOM_NONE) return fail("no active window");
    auto active = read_property(c, root, active_atom);
    if (!active) return fail(active.error());
    if (active->format != 32 || active->bytes.size() < 4) return fail("no active window");
    uint32_t window;
    std::memcpy(&window, active->bytes.data(), sizeof window);
    if (window == XCB_WINDOW_NONE) return fail("no active window");

    ForegroundWindow result;
    // WM_CLASS holds "instance\0class\0"; the class names the application.
    auto wm_class = read_property(c, window, XCB_ATOM_WM_CLASS);
    if (!wm_class) return fail(wm_class.error());
    std::string_view classes = wm_class->bytes;
    auto nul = classes.find('\0');
    std::string_view app = classes;
    if (nul != std::string_view::npos) {
        std::string_view rest = classes.substr(nul + 1);
        std::string_view class_name = rest.substr(0, rest.find('\0'));
        app = class_name.empty() ? classes.substr(0, nul) : class_name;
    }
    result.app = property_text(wm_class->type, app);

    xcb_atom_t net_wm_name = x11::existing_atom(c, "_NET_WM_NAME");
    if (net_wm_name != XCB_ATOM_NONE) {
        auto title = read_property(c, window, net_wm_name);
        if (!title) return fail(title.error());
        if (title->type != XCB_ATOM_NONE) {
            result.title = unicode::utf8_lossy(title->bytes);
            return result;
        }
    }
    auto title = read_property(c, window, XCB_ATOM_WM_NAME);
    if (!title) return fail(title.error());
    result.title = property_text(title->type, title->bytes);
    return result;
}

SystemContext system_context_from(const Result<ForegroundWindow>& window) {
    SystemContext context;
    if (!window) return context;
    context.app = window->app;
    context.title = window->title;
    auto separator = window->title.find(" - ");
    if (separator != std::string::npos)
        context.file = std::string(unicode::trim(std::string_view(window->title).substr(0, separator)));
    return context;
}

SystemContext get_system_context() {
    // Wayland offers no common way to learn another client's window; a session with
    // XWayland answers through its X11 display for the X clients that have the focus.
    return system_context_from(x11_foreground_window(nullptr));
}

ojson to_json(const SystemContext& context) {
    ojson out = ojson::object();
    out["app"] = optional_json(context.app);
    out["title"] = optional_json(context.title);
    out["file"] = optional_json(context.file);
    out["language"] = optional_json(context.language);
    return out;
}

}  // namespace qm::context
