// The X11 connection pieces that the screen capture and the foreground-window probe
// share: a connection with its default screen, and xcb replies freed on scope exit.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace qm::x11 {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
// An xcb reply (or error), which the caller frees with free().
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// A connection to a display and its default screen, closed when it goes.
class Display {
public:
    // name: as for xcb_connect; nullptr or "" means $DISPLAY.
    explicit Display(const char* name);
    ~Display();
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    // False when the display could not be reached.
    bool connected() const;
    xcb_connection_t* connection() const { return connection_; }
    // The default screen, or nullptr (not connected, or the display names no such screen).
    xcb_screen_t* screen() const { return screen_; }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
};

// The atom of an existing name, or XCB_ATOM_NONE.
xcb_atom_t existing_atom(xcb_connection_t* c, const char* name);

}  // namespace qm::x11
