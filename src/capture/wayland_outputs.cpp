#include "capture/wayland_outputs.hpp"

#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "xdg-output-unstable-v1-client-protocol.h"

namespace qm::capture {
namespace {

constexpr int kAnswerTimeoutMs = 5000;

struct Output {
    wl_output* output = nullptr;
    zxdg_output_v1* xdg = nullptr;
    Screen screen;
    ~Output() {
        if (xdg) zxdg_output_v1_destroy(xdg);
        if (output) wl_output_destroy(output);
    }
};

struct Globals {
    // Pointers handed to the listeners: each output stays where it was made.
    std::vector<std::unique_ptr<Output>> outputs;
    zxdg_output_manager_v1* manager = nullptr;
    ~Globals() {
        outputs.clear();
        if (manager) zxdg_output_manager_v1_destroy(manager);
    }
};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    auto* globals = static_cast<Globals*>(data);
    if (std::strcmp(interface, wl_output_interface.name) == 0) {
        // Version 1 is enough: the output only names itself to xdg-output. Its own
        // events have no listener and are dropped.
        auto output = std::make_unique<Output>();
        output->output = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 1));
        globals->outputs.push_back(std::move(output));
    } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0 && !globals->manager) {
        // Version 2 added the output's name; 3 changed only when "done" comes.
        globals->manager = static_cast<zxdg_output_manager_v1*>(
            wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
    }
}

void on_global_remove(void*, wl_registry*, uint32_t) {}

constexpr wl_registry_listener kRegistryListener{on_global, on_global_remove};

void on_logical_position(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
    auto* screen = static_cast<Screen*>(data);
    screen->x = x;
    screen->y = y;
}

void on_logical_size(void* data, zxdg_output_v1*, int32_t width, int32_t height) {
    auto* screen = static_cast<Screen*>(data);
    screen->width = static_cast<uint32_t>(std::max(width, 0));
    screen->height = static_cast<uint32_t>(std::max(height, 0));
}

void on_done(void*, zxdg_output_v1*) {}

void on_name(void* data, zxdg_output_v1*, const char* name) { static_cast<Screen*>(data)->name = name ? name : ""; }

void on_description(void*, zxdg_output_v1*, const char*) {}

constexpr zxdg_output_v1_listener kXdgOutputListener{on_logical_position, on_logical_size, on_done, on_name,
                                                     on_description};

void on_sync_done(void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }

constexpr wl_callback_listener kSyncListener{on_sync_done};

// Waits until the compositor has answered every request sent so far, for at most
// timeout_ms; false on a time-out or a broken connection.
bool roundtrip(wl_display* display, int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    bool done = false;
    wl_callback* callback = wl_display_sync(display);
    wl_callback_add_listener(callback, &kSyncListener, &done);
    bool ok = true;
    while (ok && !done) {
        if (wl_display_prepare_read(display) != 0) {
            ok = wl_display_dispatch_pending(display) >= 0;
            continue;
        }
        if (wl_display_flush(display) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display);
            ok = false;
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd ready{wl_display_get_fd(display), POLLIN, 0};
        const int polled = left > 0 ? poll(&ready, 1, static_cast<int>(left)) : 0;
        if (polled <= 0) {
            wl_display_cancel_read(display);
            if (polled < 0 && errno == EINTR) continue;
            ok = false;
            break;
        }
        ok = wl_display_read_events(display) >= 0 && wl_display_dispatch_pending(display) >= 0;
    }
    wl_callback_destroy(callback);
    return ok && done;
}

struct DisplayDeleter {
    void operator()(wl_display* display) const { wl_display_disconnect(display); }
};

}  // namespace

Result<std::vector<Screen>> list_wayland_outputs(const std::string& name) {
    std::unique_ptr<wl_display, DisplayDeleter> display(wl_display_connect(name.empty() ? nullptr : name.c_str()));
    if (!display) return fail("cannot connect to the Wayland display");
    std::vector<Screen> screens;
    {
        // Every proxy goes before the display does.
        Globals globals;
        wl_registry* registry = wl_display_get_registry(display.get());
        wl_registry_add_listener(registry, &kRegistryListener, &globals);
        bool answered = roundtrip(display.get(), kAnswerTimeoutMs);
        if (answered && globals.manager) {
            for (auto& output : globals.outputs) {
                output->xdg = zxdg_output_manager_v1_get_xdg_output(globals.manager, output->output);
                zxdg_output_v1_add_listener(output->xdg, &kXdgOutputListener, &output->screen);
            }
            answered = roundtrip(display.get(), kAnswerTimeoutMs);
        }
        const bool described = globals.manager != nullptr;
        for (const auto& output : globals.outputs)
            if (output->screen.width > 0 && output->screen.height > 0) screens.push_back(output->screen);
        globals.outputs.clear();
        wl_registry_destroy(registry);
        if (!answered) return fail("the Wayland compositor did not answer");
        if (!described) return fail("the Wayland compositor does not describe its outputs (no xdg-output)");
    }
    return screens;
}

}  // namespace qm::capture
