// Screen capture against a real X server: Xvfb at several sizes with a known
// picture painted on the root window.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "capture/capture.hpp"
#include "fakes/xvfb.hpp"

extern char** environ;

namespace qm::capture {
namespace {

namespace fs = std::filesystem;

// The test's own X server at a given screen size.
struct Xvfb : fakes::Xvfb {
    Xvfb(uint32_t width, uint32_t height)
        : fakes::Xvfb(std::to_string(width) + "x" + std::to_string(height) + "x24") {}
};

struct Colour {
    uint8_t r, g, b;
};

struct Rect {
    int16_t x, y;
    uint16_t w, h;
    Colour c;
};

// Four quadrants and a centred block: every pixel of the screen is known.
std::vector<Rect> picture(uint32_t w, uint32_t h) {
    const auto hw = static_cast<uint16_t>(w / 2), hh = static_cast<uint16_t>(h / 2);
    // clang-format off
    return {
        {0, 0, hw, hh, {220, 30, 40}},
        {static_cast<int16_t>(hw), 0, static_cast<uint16_t>(w - hw), hh, {30, 200, 60}},
        {0, static_cast<int16_t>(hh), hw, static_cast<uint16_t>(h - hh), {40, 60, 210}},
        {static_cast<int16_t>(hw), static_cast<int16_t>(hh), static_cast<uint16_t>(w - hw),
         static_cast<uint16_t>(h - hh), {250, 250, 250}},
        {static_cast<int16_t>(w * 3 / 8), static_cast<int16_t>(h * 3 / 8), static_cast<uint16_t>(w / 4),
         static_cast<uint16_t>(h / 4), {240, 220, 20}},
    };
    // clang-format on
}

Colour colour_at(const std::vector<Rect>& rects, uint32_t x, uint32_t y) {
    Colour c{0, 0, 0};
    for (const auto& r : rects)  // later rectangles are painted over earlier ones
        if (x >= uint32_t(r.x) && x < uint32_t(r.x) + r.w && y >= uint32_t(r.y) && y < uint32_t(r.y) + r.h) c = r.c;
    return c;
}

bool paint(const std::string& display, const std::vector<Rect>& rects) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, screen->root, 0, nullptr);
    for (const auto& r : rects) {
        const uint32_t pixel = (uint32_t{r.c.r} << 16) | (uint32_t{r.c.g} << 8) | r.c.b;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &pixel);
        const xcb_rectangle_t rect{r.x, r.y, r.w, r.h};
        xcb_poly_fill_rectangle(c, screen->root, gc, 1, &rect);
    }
    // A round trip: the drawing is done before anyone captures.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_free_gc(c, gc);
    xcb_disconnect(c);
    return true;
}

std::vector<uint8_t> decode_base64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char ch : text) {
        if (ch == '=') break;
        acc = (acc << 6) | static_cast<uint32_t>(alphabet.find(ch));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

class X11Capture : public ::testing::TestWithParam<Size> {};

TEST_P(X11Capture, CapturesTheRootPicture) {
    const Size screen = GetParam();
    Xvfb xvfb(screen.width, screen.height);
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    const auto rects = picture(screen.width, screen.height);
    ASSERT_TRUE(paint(xvfb.display(), rects));

    auto source = make_x11_screen_source(xvfb.display());
    auto screens = source->list_screens();
    ASSERT_TRUE(screens) << screens.error();
    ASSERT_FALSE(screens->empty());
    EXPECT_EQ((*screens)[0].width, screen.width);
    EXPECT_EQ((*screens)[0].height, screen.height);
    EXPECT_NE((*screens)[0].name, "root");  // Xvfb has RandR monitors

    char dir_template[] = "/tmp/qm-x11-XXXXXX";
    const fs::path desktop = mkdtemp(dir_template);
    auto shot = capture_screen(CaptureEnv{source.get(), [&] { return std::optional<fs::path>(desktop); }, {}});
    ASSERT_TRUE(shot) << shot.error();
    auto png = decode_png(decode_base64(shot->base64));
    ASSERT_TRUE(png) << png.error();
    const Size want = fit_size(screen.width, screen.height);
    ASSERT_EQ(png->width, want.width);
    ASSERT_EQ(png->height, want.height);
    EXPECT_TRUE(fs::exists(shot->path));

    auto pixel = [&](uint32_t x, uint32_t y) { return &png->pixels[(size_t(y) * png->width + x) * 4]; };
    if (want == screen) {
        // No resampling: every pixel as painted.
        size_t wrong = 0;
        for (uint32_t y = 0; y < screen.height; ++y)
            for (uint32_t x = 0; x < screen.width; ++x) {
                const Colour c = colour_at(rects, x, y);
                const uint8_t* p = pixel(x, y);
                wrong += p[0] != c.r || p[1] != c.g || p[2] != c.b || p[3] != 255;
            }
        EXPECT_EQ(wrong, 0u);
    } else {
        // Away from the edges each region keeps its colour.
        const double sx = double(screen.width) / want.width, sy = double(screen.height) / want.height;
        const std::pair<double, double> spots[] = {{0.2, 0.2}, {0.8, 0.2}, {0.2, 0.8}, {0.8, 0.8}, {0.5, 0.5}};
        for (auto [fx, fy] : spots) {
            const auto ox = uint32_t(fx * want.width), oy = uint32_t(fy * want.height);
            const Colour c = colour_at(rects, uint32_t((ox + 0.5) * sx), uint32_t((oy + 0.5) * sy));
            for (uint32_t y = oy - 2; y <= oy + 2; ++y)
                for (uint32_t x = ox - 2; x <= ox + 2; ++x) {
                    const uint8_t* p = pixel(x, y);
                    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
                    EXPECT_NEAR(p[0], c.r, 1);
                    EXPECT_NEAR(p[1], c.g, 1);
                    EXPECT_NEAR(p[2], c.b, 1);
                    EXPECT_EQ(p[3], 255);
                }
        }
    }
    std::error_code ec;
    fs::remove_all(desktop, ec);
}

INSTANTIATE_TEST_SUITE_P(Screens, X11Capture,
                         ::testing::Values(Size{1920, 1080}, Size{1280, 1024}, Size{1080, 1920}, Size{960, 540}),
                         [](const auto& info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

// Holds a display number whose server has gone: X servers take no number whose lock file
// names a live process, so no other test's Xvfb can answer there meanwhile.
class GoneDisplay {
public:
    // False when another server took the number first.
    bool hold(const std::string& display) {
        lock_ = "/tmp/.X" + display.substr(1) + "-lock";
        int fd = ::open(lock_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0444);
        if (fd < 0) return false;
        char pid[16];
        int n = std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(::getpid()));
        bool written = ::write(fd, pid, static_cast<size_t>(n)) == n;
        ::close(fd);
        if (!written) ::unlink(lock_.c_str());
        held_ = written;
        return written;
    }
    ~GoneDisplay() {
        if (held_) ::unlink(lock_.c_str());
    }

private:
    std::string lock_;
    bool held_ = false;
};

TEST(X11Source, ADisplayThatIsGoneIsNoScreen) {
    std::string display;
    GoneDisplay gone;
    for (int attempt = 0; attempt < 5; ++attempt) {
        {
            Xvfb xvfb(640, 480);
            ASSERT_FALSE(xvfb.display().empty());
            display = xvfb.display();
        }
        if (gone.hold(display)) break;
        display.clear();
    }
    ASSERT_FALSE(display.empty()) << "other servers kept taking the display number";
    auto screens = make_x11_screen_source(display)->list_screens();
    ASSERT_TRUE(screens);
    EXPECT_TRUE(screens->empty());
}

}  // namespace
}  // namespace qm::capture
