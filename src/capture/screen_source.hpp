// Where screenshots come from: the display system behind a small interface, so the
// capture can run against a real X server, a desktop screenshot service or a fake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/desktop_pieces.hpp"
#include "core/result.hpp"

namespace qm::capture {

struct Screen {
    std::string name;
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// What a capture gives before it is checked: the bytes may be short or empty.
struct RawCapture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
};

class ScreenSource {
public:
    virtual ~ScreenSource() = default;
    // The screens in the display system's own order, or its error text.
    virtual Result<std::vector<Screen>> list_screens() = 0;
    virtual Result<RawCapture> capture(const Screen& screen) = 0;
};

// X11 through xcb: screens from RandR monitors, else the root window.
// display: as for xcb_connect; empty means $DISPLAY.
std::unique_ptr<ScreenSource> make_x11_screen_source(std::string display = {});

// Wayland: the desktop's screenshot services over the session bus (GNOME Shell's,
// then the desktop portal's). The screens come from Mutter's display configuration,
// primary first; without it from the compositor's outputs (xdg-output), in its
// order; without either the whole desktop is the one screen (width and height 0).
// When no service gives the screenshot, `places` tells where to look for what the
// desktop lacks.
std::unique_ptr<ScreenSource> make_wayland_screen_source(
    std::function<DesktopPlaces()> places = desktop_places_from_env);

// True when the session is a Wayland one (WAYLAND_DISPLAY set, or
// XDG_SESSION_TYPE "wayland").
bool is_wayland_session();

// The source for this session.
std::unique_ptr<ScreenSource> make_platform_screen_source();

}  // namespace qm::capture
