// Runs the program's own screen listing and capture in the session it is started
// in (WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS) and writes what they gave:
//   screen <name> <x> <y> <width> <height>     one line per screen, in order
//   capture <milliseconds> <png file>           the capture, saved in <out folder>
// or "error <text>" and exit status 1.
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "capture/capture.hpp"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    using namespace qm::capture;
    if (argc != 2) {
        std::cerr << "usage: wayland_capture_probe <out folder>\n";
        return 2;
    }
    const fs::path out = argv[1];
    auto source = make_wayland_screen_source();
    auto screens = source->list_screens();
    if (!screens) {
        std::cout << "error " << screens.error() << "\n";
        return 1;
    }
    for (const Screen& s : *screens)
        std::cout << "screen " << s.name << " " << s.x << " " << s.y << " " << s.width << " " << s.height << "\n";

    const auto start = std::chrono::steady_clock::now();
    auto shot = capture_screen(CaptureEnv{source.get(), [&] { return std::optional<fs::path>(out); }, {}});
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (!shot) {
        std::cout << "error " << shot.error() << "\n";
        return 1;
    }
    gsize length = 0;
    guchar* png = g_base64_decode(shot->base64.c_str(), &length);
    const fs::path file = out / "capture.png";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png), static_cast<std::streamsize>(length));
    g_free(png);
    std::cout << "capture " << ms << " " << file.string() << "\n";
    return 0;
}
