// For the start-up benchmark: watches the screen of $DISPLAY from its start until its
// standard input closes, and says when a window first showed its final content.
// Prints one JSON line with monotonic times in nanoseconds:
//   window_ns   first grab in which the window's area was no longer the empty screen;
//   content_ns  first grab whose window area matches the last grab (99 % of its
//               pixels), i.e. what the user finally sees;
//   grabs, grab_ms  how many grabs were taken and the median time of one.
// The window's area is where the last grab differs from the empty screen.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

struct Grab {
    int64_t at_ns;
    std::vector<uint32_t> pixels;  // X, R, G, B as the server gives them
};

bool input_closed() {
    pollfd fd{0, POLLIN, 0};
    if (poll(&fd, 1, 0) <= 0) return false;
    char buf[64];
    return read(0, buf, sizeof buf) <= 0;
}

}  // namespace

int main() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "screen_watch: cannot open the display\n");
        return 2;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const uint16_t w = screen->width_in_pixels, h = screen->height_in_pixels;
    const size_t n = static_cast<size_t>(w) * h;

    // Only grabs that differ from the one before are kept.
    std::vector<Grab> grabs;
    std::vector<int64_t> durations;
    while (!input_closed()) {
        const int64_t start = now_ns();
        xcb_get_image_reply_t* image = xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, w, h, ~0u), nullptr);
        if (image == nullptr) break;
        const auto* data = reinterpret_cast<const uint32_t*>(xcb_get_image_data(image));
        if (static_cast<size_t>(xcb_get_image_data_length(image)) >= n * 4) {
            std::vector<uint32_t> pixels(data, data + n);
            for (auto& p : pixels) p &= 0xFFFFFFu;
            if (grabs.empty() || grabs.back().pixels != pixels) grabs.push_back({start, std::move(pixels)});
        }
        free(image);
        durations.push_back(now_ns() - start);
        usleep(4000);  // leave the X server and the programs most of the CPU
    }
    xcb_disconnect(c);
    if (grabs.size() < 2) {
        std::printf("{\"window_ns\":null,\"content_ns\":null,\"grabs\":%zu}\n", durations.size());
        return 0;
    }

    const std::vector<uint32_t>& empty = grabs.front().pixels;
    const std::vector<uint32_t>& last = grabs.back().pixels;
    std::vector<size_t> area;
    for (size_t i = 0; i < n; ++i)
        if (last[i] != empty[i]) area.push_back(i);

    int64_t window_ns = -1, content_ns = -1;
    for (const Grab& g : grabs) {
        size_t shown = 0, final_ = 0;
        for (size_t i : area) {
            shown += g.pixels[i] != empty[i];
            final_ += g.pixels[i] == last[i];
        }
        if (window_ns < 0 && shown * 2 > area.size()) window_ns = g.at_ns;
        if (content_ns < 0 && final_ * 100 >= area.size() * 99) content_ns = g.at_ns;
    }
    // SCREEN_WATCH_DUMP=<folder>: every distinct grab as a PPM file, to look at.
    if (const char* dump = std::getenv("SCREEN_WATCH_DUMP")) {
        for (const Grab& g : grabs) {
            const std::string path = std::string(dump) + "/" + std::to_string(g.at_ns) + ".ppm";
            FILE* f = std::fopen(path.c_str(), "wb");
            if (f == nullptr) continue;
            std::fprintf(f, "P6 %u %u 255\n", w, h);
            for (uint32_t p : g.pixels) {
                const unsigned char rgb[] = {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                                             static_cast<unsigned char>(p)};
                std::fwrite(rgb, 1, 3, f);
            }
            std::fclose(f);
        }
    }
    std::sort(durations.begin(), durations.end());
    std::printf("{\"window_ns\":%lld,\"content_ns\":%lld,\"grabs\":%zu,\"distinct\":%zu,\"grab_ms\":%.2f}\n",
                static_cast<long long>(window_ns), static_cast<long long>(content_ns), durations.size(),
                grabs.size(), durations[durations.size() / 2] / 1e6);
    return 0;
}
