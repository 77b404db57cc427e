// A deterministic stand-in for a developer's desktop: wallpaper gradient, top bar,
// an editor window full of text-like glyphs, a sidebar, a terminal and a few icons.
// Shared by the capture tests and the capture benchmark.
#pragma once

#include <cstdint>

#include "capture/image.hpp"

namespace qm::capture::testing {

inline RgbaFrame desktop_like_frame(uint32_t width, uint32_t height) {
    RgbaFrame f{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
    auto put = [&](uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) {
        if (x >= width || y >= height) return;  // small frames clip the layout
        uint8_t* p = &f.pixels[(static_cast<size_t>(y) * width + x) * 4];
        p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    };
    auto fill = [&](uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint8_t r, uint8_t g, uint8_t b) {
        for (uint32_t y = y0; y < y1 && y < height; ++y)
            for (uint32_t x = x0; x < x1 && x < width; ++x) put(x, y, r, g, b);
    };
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    // Glyph-like marks: 7x12 cells with anti-aliased strokes on a background.
    auto text = [&](uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint8_t bg, uint8_t fg, bool colourful) {
        if (x1 < x0 + 32 || x1 > width) return;  // no room (small frames)
        for (uint32_t line = y0 + 4; line + 14 < y1; line += 18) {
            uint32_t end = x0 + 8 + (next() >> 8) % (x1 - x0 - 16);
            uint8_t cr = fg, cg = fg, cb = fg;
            if (colourful && (next() & 3) == 0) cr = 200, cg = 90, cb = 40;
            for (uint32_t cx = x0 + 8 + ((next() >> 12) % 4) * 14; cx + 7 < end; cx += 8) {
                if ((next() >> 20) % 7 == 0) continue;  // a space
                const uint32_t bits = next();
                for (uint32_t gy = 0; gy < 12; ++gy)
                    for (uint32_t gx = 0; gx < 6; ++gx) {
                        const bool on = (bits >> ((gy / 2) * 5 + gx % 5)) & 1;
                        if (!on) continue;
                        const uint8_t a = (gx == 0 || gy == 0 || gy == 11) ? 128 : 255;
                        auto mix = [&](uint8_t c) { return static_cast<uint8_t>((c * a + bg * (255 - a)) / 255); };
                        put(cx + gx, line + gy, mix(cr), mix(cg), mix(cb));
                    }
            }
        }
    };
    // Wallpaper: a diagonal gradient.
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            put(x, y, static_cast<uint8_t>(30 + 60 * y / height), static_cast<uint8_t>(40 + 80 * x / width),
                static_cast<uint8_t>(110 + 100 * (x + y) / (width + height)));
    fill(0, 0, width, 32, 24, 24, 28);  // top bar
    if (width > 256) text(width - 240, 4, width - 8, 30, 24, 230, false);
    // Editor window with a title bar gradient, sidebar and text.
    const uint32_t ex = width / 12, ey = 60, ew = width * 2 / 3, eh = height * 3 / 4;
    for (uint32_t y = ey; y < ey + 28; ++y)
        for (uint32_t x = ex; x < ex + ew; ++x)
            put(x, y, static_cast<uint8_t>(60 + 40 * (x - ex) / ew), 62, static_cast<uint8_t>(70 + 30 * (y - ey) / 28));
    fill(ex, ey + 28, ex + 220, ey + eh, 37, 37, 38);
    text(ex, ey + 28, ex + 220, ey + eh, 37, 200, false);
    fill(ex + 220, ey + 28, ex + ew, ey + eh, 250, 250, 250);
    text(ex + 220, ey + 28, ex + ew, ey + eh, 250, 30, true);
    // Terminal.
    const uint32_t tx = width * 3 / 5, ty = height / 2;
    fill(tx, ty, width - 40, height - 60, 12, 12, 12);
    text(tx, ty, width - 40, height - 60, 12, 190, false);
    // Dock icons.
    for (uint32_t i = 0; i < 8; ++i) {
        const uint32_t x = width / 2 - 8 * 36 + i * 72;
        fill(x, height - 52, x + 48, height - 4, static_cast<uint8_t>(40 * i), static_cast<uint8_t>(200 - 20 * i), 160);
    }
    return f;
}

}  // namespace qm::capture::testing
