// A Wayland compositor that only describes its outputs, as wlroots compositors do:
// one wl_output global per output and, unless told otherwise, zxdg_output_manager_v1
// with each output's logical position, size and name. It serves on a socket of its
// own (WAYLAND_DISPLAY = socket()) from a thread of its own.
#pragma once

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "xdg-output-unstable-v1-server-protocol.h"

namespace qm::testing {

struct FakeOutput {
    std::string name;
    int32_t x = 0, y = 0;           // logical position
    int32_t width = 0, height = 0;  // logical size
    int32_t scale = 1;              // the mode is the logical size times this
};

class FakeCompositor {
public:
    enum class XdgOutput { offered,
                           absent };

    explicit FakeCompositor(std::vector<FakeOutput> outputs, XdgOutput xdg_output = XdgOutput::offered)
        : outputs_(std::move(outputs)) {
        char templ[] = "/tmp/qm-wl-display-XXXXXX";
        dir_ = mkdtemp(templ);
        socket_ = (dir_ / "wayland-0").string();
        display_ = wl_display_create();
        const int fd = listening_socket(socket_);
        if (fd < 0 || wl_display_add_socket_fd(display_, fd) != 0) return;
        for (FakeOutput& output : outputs_)
            wl_global_create(display_, &wl_output_interface, 3, &output, bind_output);
        if (xdg_output == XdgOutput::offered)
            wl_global_create(display_, &zxdg_output_manager_v1_interface, 3, nullptr, bind_manager);
        started_ = true;
        thread_ = std::thread([this] {
            wl_event_loop* loop = wl_display_get_event_loop(display_);
            while (!stop_) {
                wl_event_loop_dispatch(loop, 20);
                wl_display_flush_clients(display_);
            }
        });
    }
    ~FakeCompositor() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        wl_display_destroy_clients(display_);
        wl_display_destroy(display_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    FakeCompositor(const FakeCompositor&) = delete;
    FakeCompositor& operator=(const FakeCompositor&) = delete;

    bool started() const { return started_; }
    // An absolute path, which WAYLAND_DISPLAY may name.
    const std::string& socket() const { return socket_; }

    // A socket that takes connections and never answers: a compositor that hangs.
    static int listening_socket(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof(address.sun_path)) return -1;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 16) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

private:
    static void destroy_resource(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }

    static void bind_output(wl_client* client, void* data, uint32_t version, uint32_t id) {
        auto* output = static_cast<FakeOutput*>(data);
        wl_resource* resource = wl_resource_create(client, &wl_output_interface, static_cast<int>(version), id);
        static const struct wl_output_interface implementation { destroy_resource };
        wl_resource_set_implementation(resource, &implementation, output, nullptr);
        // Position in the layout, the mode in device pixels, the scale.
        wl_output_send_geometry(resource, output->x, output->y, 600, 340, WL_OUTPUT_SUBPIXEL_UNKNOWN, "Fake",
                                output->name.c_str(), WL_OUTPUT_TRANSFORM_NORMAL);
        wl_output_send_mode(resource, WL_OUTPUT_MODE_CURRENT, output->width * output->scale,
                            output->height * output->scale, 60000);
        if (version >= 2) {
            wl_output_send_scale(resource, output->scale);
            wl_output_send_done(resource);
        }
    }

    static void get_xdg_output(wl_client* client, wl_resource* manager, uint32_t id, wl_resource* output_resource) {
        auto* output = static_cast<FakeOutput*>(wl_resource_get_user_data(output_resource));
        const int version = wl_resource_get_version(manager);
        wl_resource* resource = wl_resource_create(client, &zxdg_output_v1_interface, version, id);
        static const struct zxdg_output_v1_interface implementation { destroy_resource };
        wl_resource_set_implementation(resource, &implementation, output, nullptr);
        zxdg_output_v1_send_logical_position(resource, output->x, output->y);
        zxdg_output_v1_send_logical_size(resource, output->width, output->height);
        if (version >= 2) {
            zxdg_output_v1_send_name(resource, output->name.c_str());
            zxdg_output_v1_send_description(resource, "Fake output");
        }
        // From version 3 on the output's own "done" ends the description.
        if (version >= 3 && wl_resource_get_version(output_resource) >= 2)
            wl_output_send_done(output_resource);
        else
            zxdg_output_v1_send_done(resource);
    }

    static void bind_manager(wl_client* client, void*, uint32_t version, uint32_t id) {
        wl_resource* resource =
            wl_resource_create(client, &zxdg_output_manager_v1_interface, static_cast<int>(version), id);
        static const struct zxdg_output_manager_v1_interface implementation { destroy_resource, get_xdg_output };
        wl_resource_set_implementation(resource, &implementation, nullptr, nullptr);
    }

    std::vector<FakeOutput> outputs_;
    std::filesystem::path dir_;
    std::string socket_;
    wl_display* display_ = nullptr;
    bool started_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace qm::testing
