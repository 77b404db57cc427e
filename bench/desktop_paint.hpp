// Paints desktop-like pixels on an X server's root window, so captures in the
// benchmarks see realistic content rather than a flat background.
#pragma once

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture_desktop_frame.hpp"

namespace qm::bench {

// BGRX, in strips that fit one request. False when the display cannot be reached.
inline bool paint_desktop(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const auto frame = capture::testing::desktop_like_frame(screen->width_in_pixels, screen->height_in_pixels);
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, screen->root, 0, nullptr);
    const uint32_t strip = 32;
    std::vector<uint8_t> bgrx(static_cast<size_t>(frame.width) * strip * 4);
    for (uint32_t y = 0; y < frame.height; y += strip) {
        const uint32_t rows = std::min(strip, frame.height - y);
        for (size_t i = 0; i < static_cast<size_t>(frame.width) * rows; ++i) {
            const uint8_t* p = &frame.pixels[(static_cast<size_t>(y) * frame.width) * 4 + i * 4];
            bgrx[i * 4 + 0] = p[2];
            bgrx[i * 4 + 1] = p[1];
            bgrx[i * 4 + 2] = p[0];
            bgrx[i * 4 + 3] = 0;
        }
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc, frame.width, rows, 0, y, 0, 24,
                      frame.width * rows * 4, bgrx.data());
    }
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_free_gc(c, gc);
    xcb_disconnect(c);
    return true;
}

}  // namespace qm::bench
