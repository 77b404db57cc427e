// The Wayland path against a real session bus: a private dbus-daemon and our own
// stand-ins for GNOME Shell's screenshot service, the desktop portal and Mutter's
// display configuration, and a compositor of our own that describes its outputs.
#include <fcntl.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "capture/capture.hpp"
#include "fake_compositor.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace qm::capture {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// dbus-daemon on a private socket; its address goes into DBUS_SESSION_BUS_ADDRESS.
// Its configuration names no service folder, so it starts no service of the machine
// (an installed desktop portal, say): the services on it are the tests' own.
class SessionBus {
public:
    SessionBus() {
        char templ[] = "/tmp/qm-bus-XXXXXX";
        if (!mkdtemp(templ)) return;
        dir_ = templ;
        const fs::path config = dir_ / "bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:dir="
                              << dir_.string()
                              << "</listen><auth>EXTERNAL</auth><policy context='default'>"
                                 "<allow send_destination='*' eavesdrop='true'/><allow eavesdrop='true'/>"
                                 "<allow own='*'/></policy></busconfig>\n";
        const std::string config_arg = "--config-file=" + config.string();
        int fds[2];
        if (pipe(fds) != 0) return;
        const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile", "--print-address=1",
                              nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            pid_ = -1;
            close(fds[0]);
            return;
        }
        pollfd p{fds[0], POLLIN, 0};
        while (poll(&p, 1, 15000) > 0) {
            char c;
            if (read(fds[0], &c, 1) != 1 || c == '\n') break;
            address_ += c;
        }
        close(fds[0]);
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }
    ~SessionBus() {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    fs::path dir_;
    std::string address_;
};

enum class Gnome {
    absent,
    shoots,
    refuses,
};
enum class Portal {
    absent,
    shoots,
    cancels,
    fails,          // its backend answers that the screenshot failed
    no_screenshot,  // runs, but without a backend that takes screenshots
    silent,         // takes the call and never answers it (as one waiting on a backend)
};

// One logical monitor as Mutter describes it, with the one monitor it shows.
struct FakeMonitor {
    std::string connector;
    int32_t x = 0, y = 0;
    int32_t mode_width = 0, mode_height = 0;  // the current mode
    double scale = 1;
    uint32_t transform = 0;
    bool primary = false;
};
struct FakeLayout {
    std::vector<FakeMonitor> monitors;
    std::optional<uint32_t> layout_mode;  // 1 logical, 2 physical; absent: not said
};

constexpr char kGnomeXml[] =
    "<node><interface name='org.gnome.Shell.Screenshot'><method name='Screenshot'>"
    "<arg type='b' direction='in'/><arg type='b' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='b' direction='out'/><arg type='s' direction='out'/></method>"
    "<method name='ScreenshotArea'>"
    "<arg type='i' direction='in'/><arg type='i' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='i' direction='in'/><arg type='b' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='b' direction='out'/><arg type='s' direction='out'/></method></interface></node>";
constexpr char kMutterXml[] =
    "<node><interface name='org.gnome.Mutter.DisplayConfig'><method name='GetCurrentState'>"
    "<arg type='u' direction='out'/><arg type='a((ssss)a(siiddada{sv})a{sv})' direction='out'/>"
    "<arg type='a(iiduba(ssss)a{sv})' direction='out'/><arg type='a{sv}' direction='out'/>"
    "</method></interface></node>";

// The part of a frame at x, y of width x height.
RgbaFrame cut(const RgbaFrame& frame, int32_t x, int32_t y, int32_t width, int32_t height) {
    RgbaFrame out{static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                  std::vector<uint8_t>(size_t(width) * height * 4)};
    for (int32_t row = 0; row < height; ++row)
        std::memcpy(&out.pixels[size_t(row) * width * 4], &frame.pixels[(size_t(y + row) * frame.width + x) * 4],
                    size_t(width) * 4);
    return out;
}
constexpr char kPortalXml[] =
    "<node><interface name='org.freedesktop.portal.Screenshot'><method name='Screenshot'>"
    "<arg type='s' direction='in'/><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/>"
    "</method></interface></node>";
// What a portal without a screenshot backend still offers.
constexpr char kPortalWithoutScreenshotXml[] =
    "<node><interface name='org.freedesktop.portal.Settings'><method name='ReadAll'>"
    "<arg type='as' direction='in'/><arg type='a{sa{sv}}' direction='out'/>"
    "</method></interface></node>";

// The two desktop services, served from a thread of their own on the test bus.
class FakeDesktop {
public:
    FakeDesktop(Gnome gnome, Portal portal, RgbaFrame screen, std::optional<FakeLayout> layout = std::nullopt)
        : gnome_(gnome), portal_(portal), screen_(std::move(screen)), layout_(std::move(layout)) {
        char templ[] = "/tmp/qm-portal-XXXXXX";
        portal_dir_ = mkdtemp(templ);
        std::atomic<bool> ready{false};
        thread_ = std::thread([this, &ready] { run(ready); });
        while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~FakeDesktop() {
        g_main_context_invoke(
            context_, [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        std::error_code ec;
        fs::remove_all(portal_dir_, ec);
    }
    std::vector<std::string> gnome_files;           // file names GNOME Shell was asked to write
    std::vector<std::vector<int32_t>> gnome_areas;  // x, y, width, height of each area shot
    std::vector<std::string> portal_paths;          // request paths the portal answered on
    std::vector<std::string> portal_files;          // files the portal saved its shots in
    bool started = false;

private:
    void run(std::atomic<bool>& ready) {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        GError* error = nullptr;
        bus_ = g_dbus_connection_new_for_address_sync(
            std::getenv("DBUS_SESSION_BUS_ADDRESS"),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (bus_) {
            if (gnome_ != Gnome::absent)
                serve(kGnomeXml, "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot");
            if (portal_ != Portal::absent)
                serve(portal_ == Portal::no_screenshot ? kPortalWithoutScreenshotXml : kPortalXml,
                      "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Desktop");
            if (layout_) serve(kMutterXml, "/org/gnome/Mutter/DisplayConfig", "org.gnome.Mutter.DisplayConfig");
            started = true;
        } else {
            g_error_free(error);
        }
        ready = true;
        g_main_loop_run(loop_);
        for (GDBusMethodInvocation* call : unanswered_)
            g_dbus_method_invocation_return_error_literal(call, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "gone");
        if (bus_) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    void serve(const char* xml, const char* path, const char* name) {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
        g_dbus_connection_register_object(bus_, path, node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", name, 4u /* do not queue */),
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
    }

    bool write_png(const std::string& path) { return write_png(path, screen_); }
    static bool write_png(const std::string& path, const RgbaFrame& frame) {
        auto png = encode_png(frame);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
        return static_cast<bool>(out);
    }

    static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar* interface,
                        const gchar*, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeDesktop*>(data);
        if (std::string(interface) == "org.gnome.Mutter.DisplayConfig") {
            g_dbus_method_invocation_return_value(invocation, self->current_state());
            return;
        }
        if (std::string(interface) == "org.gnome.Shell.Screenshot" &&
            g_variant_is_of_type(parameters, G_VARIANT_TYPE("(iiiibs)"))) {
            gint32 x, y, w, h;
            gboolean flash;
            const gchar* file;
            g_variant_get(parameters, "(iiiib&s)", &x, &y, &w, &h, &flash, &file);
            self->gnome_files.push_back(file);
            self->gnome_areas.push_back({x, y, w, h});
            const bool inside = x >= 0 && y >= 0 && w > 0 && h > 0 && uint32_t(x + w) <= self->screen_.width &&
                                uint32_t(y + h) <= self->screen_.height;
            const bool ok = self->gnome_ == Gnome::shoots && inside && write_png(file, cut(self->screen_, x, y, w, h));
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(bs)", ok, file));
            return;
        }
        if (std::string(interface) == "org.gnome.Shell.Screenshot") {
            gboolean cursor, flash;
            const gchar* file;
            g_variant_get(parameters, "(bb&s)", &cursor, &flash, &file);
            self->gnome_files.push_back(file);
            const bool ok = self->gnome_ == Gnome::shoots && self->write_png(file);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(bs)", ok, file));
            return;
        }
        if (self->portal_ == Portal::silent) {
            self->unanswered_.push_back(invocation);
            return;
        }
        // The portal: answer the request handle, then its Response signal.
        const gchar* parent;
        GVariant* options;
        g_variant_get(parameters, "(&s@a{sv})", &parent, &options);
        const gchar* token = "t";
        g_variant_lookup(options, "handle_token", "&s", &token);
        std::string caller = sender + 1;  // ":1.7" -> "1_7"
        for (char& c : caller)
            if (c == '.') c = '_';
        const std::string handle = "/org/freedesktop/portal/desktop/request/" + caller + "/" + token;
        g_variant_unref(options);
        self->portal_paths.push_back(handle);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));

        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
        guint32 code = self->portal_ == Portal::fails ? 2 : 1;
        if (self->portal_ == Portal::shoots) {
            const std::string file = (self->portal_dir_ / "Screenshot.png").string();
            self->write_png(file);
            self->portal_files.push_back(file);
            gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
            g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(uri));
            g_free(uri);
            code = 0;
        }
        g_dbus_connection_emit_signal(bus, sender, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                                      g_variant_new("(ua{sv})", code, &results), nullptr);
    }

    // GetCurrentState's answer for the layout: every monitor offers two modes, the
    // current one and a larger one that is not in use.
    GVariant* current_state() const {
        GVariantBuilder monitors, logical, properties;
        g_variant_builder_init(&monitors, G_VARIANT_TYPE("a((ssss)a(siiddada{sv})a{sv})"));
        g_variant_builder_init(&logical, G_VARIANT_TYPE("a(iiduba(ssss)a{sv})"));
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        for (const FakeMonitor& m : layout_->monitors) {
            GVariantBuilder modes;
            g_variant_builder_init(&modes, G_VARIANT_TYPE("a(siiddada{sv})"));
            for (bool current : {false, true}) {
                GVariantBuilder mode_properties;
                g_variant_builder_init(&mode_properties, G_VARIANT_TYPE("a{sv}"));
                if (current) g_variant_builder_add(&mode_properties, "{sv}", "is-current", g_variant_new_boolean(TRUE));
                const int32_t grow = current ? 0 : 640;
                const double scales[] = {1.0, 2.0};
                g_variant_builder_add(&modes, "(siidd@ad@a{sv})", current ? "current" : "other", m.mode_width + grow,
                                      m.mode_height + grow, 60.0, 1.0,
                                      g_variant_new_fixed_array(G_VARIANT_TYPE_DOUBLE, scales, 2, sizeof(double)),
                                      g_variant_builder_end(&mode_properties));
            }
            g_variant_builder_add(&monitors, "((ssss)@a(siiddada{sv})@a{sv})", m.connector.c_str(), "Vendor",
                                  "Product", "0001", g_variant_builder_end(&modes),
                                  g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
            GVariantBuilder members;
            g_variant_builder_init(&members, G_VARIANT_TYPE("a(ssss)"));
            g_variant_builder_add(&members, "(ssss)", m.connector.c_str(), "Vendor", "Product", "0001");
            g_variant_builder_add(&logical, "(iidub@a(ssss)@a{sv})", m.x, m.y, m.scale, m.transform,
                                  static_cast<gboolean>(m.primary), g_variant_builder_end(&members),
                                  g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
        }
        if (layout_->layout_mode)
            g_variant_builder_add(&properties, "{sv}", "layout-mode", g_variant_new_uint32(*layout_->layout_mode));
        return g_variant_new("(u@a((ssss)a(siiddada{sv})a{sv})@a(iiduba(ssss)a{sv})@a{sv})", 1u,
                             g_variant_builder_end(&monitors), g_variant_builder_end(&logical),
                             g_variant_builder_end(&properties));
    }

    Gnome gnome_;
    Portal portal_;
    RgbaFrame screen_;
    std::optional<FakeLayout> layout_;
    fs::path portal_dir_;
    std::vector<GDBusMethodInvocation*> unanswered_;  // Portal::silent: answered as it goes
    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
};

// Four quadrants, told apart by red and green; `blue` tells screens apart.
// The listed screens are `want`, in its order, name, place and size alike.
void expect_screens(const std::vector<Screen>& got, const std::vector<Screen>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].name, want[i].name);
        EXPECT_EQ(got[i].x, want[i].x);
        EXPECT_EQ(got[i].y, want[i].y);
        EXPECT_EQ(got[i].width, want[i].width);
        EXPECT_EQ(got[i].height, want[i].height);
    }
}

void paint_pattern(RgbaFrame& f, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint8_t blue) {
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &f.pixels[(size_t(y0 + y) * f.width + x0 + x) * 4];
            const bool left = x < w / 2;
            p[0] = left ? 200 : 10, p[1] = y < h / 2 ? 180 : 20, p[2] = blue, p[3] = 255;
        }
}

RgbaFrame pattern(uint32_t w, uint32_t h) {
    RgbaFrame f{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
    paint_pattern(f, 0, 0, w, h, 90);
    return f;
}

// The whole desktop of unscaled, unturned screens: each shows the pattern with a
// blue level of its own (screen_blue(i) for the i-th of the layout).
uint8_t screen_blue(size_t i) { return static_cast<uint8_t>(40 + 60 * i); }
RgbaFrame desktop_picture(const FakeLayout& layout) {
    int32_t width = 0, height = 0;
    for (const auto& m : layout.monitors) {
        width = std::max(width, m.x + m.mode_width);
        height = std::max(height, m.y + m.mode_height);
    }
    RgbaFrame f{uint32_t(width), uint32_t(height), std::vector<uint8_t>(size_t(width) * height * 4)};
    for (size_t i = 0; i < layout.monitors.size(); ++i) {
        const auto& m = layout.monitors[i];
        paint_pattern(f, m.x, m.y, m.mode_width, m.mode_height, screen_blue(i));
    }
    return f;
}

// The whole desktop of the compositor's outputs, `factor` device pixels to a logical
// one; each output shows the pattern with the blue of its place in the list, the
// rest is transparent (as grim leaves it).
RgbaFrame outputs_picture(const std::vector<testing::FakeOutput>& outputs, uint32_t factor = 1) {
    uint32_t width = 0, height = 0;
    for (const auto& o : outputs) {
        width = std::max(width, uint32_t(o.x + o.width) * factor);
        height = std::max(height, uint32_t(o.y + o.height) * factor);
    }
    RgbaFrame f{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
    for (size_t i = 0; i < outputs.size(); ++i) {
        const auto& o = outputs[i];
        paint_pattern(f, o.x * factor, o.y * factor, o.width * factor, o.height * factor, screen_blue(i));
    }
    return f;
}

// What a desktop has installed and running, in a folder of the test's own: the
// portal's bus service file, its backends' .portal files (as Debian ships them), grim
// and PipeWire's socket. Every piece is there unless a case leaves it out.
struct Install {
    std::vector<std::string> desktops{"sway"};
    std::vector<std::string> portals{"wlr", "gtk"};
    bool portal_service = true;
    bool grim = true;
    bool pipewire = true;
};

class FakeInstall {
public:
    explicit FakeInstall(const Install& install) {
        const fs::path root = dir_.path();
        for (const char* sub : {"run", "services", "portals", "bin"}) fs::create_directory(root / sub);
        if (install.portal_service)
            std::ofstream(root / "services/org.freedesktop.portal.Desktop.service")
                << "[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=/usr/libexec/xdg-desktop-portal\n";
        for (const std::string& name : install.portals)
            std::ofstream(root / "portals" / (name + ".portal")) << portal_file(name);
        if (install.grim) {
            std::ofstream(root / "bin/grim") << "#!/bin/sh\n";
            fs::permissions(root / "bin/grim", fs::perms::owner_all);
        }
        if (install.pipewire) close(testing::FakeCompositor::listening_socket((root / "run/pipewire-0").string()));
        places_.desktops = install.desktops;
        places_.pipewire_socket = root / "run/pipewire-0";
        places_.portal_dirs = {root / "portals"};
        places_.service_dirs = {root / "services"};
        places_.program_dirs = {root / "bin"};
        places_.wayland_socket = root / "run/wayland-1";
    }
    const DesktopPlaces& places() const { return places_; }

private:
    static std::string portal_file(const std::string& name) {
        const std::string prefix = "[portal]\nDBusName=org.freedesktop.impl.portal.desktop." + name + "\nInterfaces=";
        if (name == "wlr")
            return prefix +
                   "org.freedesktop.impl.portal.Screenshot;org.freedesktop.impl.portal.ScreenCast;\n"
                   "UseIn=wlroots;sway;Wayfire;river;phosh;Hyprland;\n";
        if (name == "gtk")
            return prefix +
                   "org.freedesktop.impl.portal.FileChooser;org.freedesktop.impl.portal.Access;"
                   "org.freedesktop.impl.portal.Settings;\nUseIn=gnome\n";
        // gnome
        return prefix +
               "org.freedesktop.impl.portal.Screenshot;org.freedesktop.impl.portal.Access;\n"
               "UseIn=gnome\n";
    }

    testing::TempDir dir_;
    DesktopPlaces places_;
};

class WaylandCapture : public ::testing::Test {
protected:
    SessionBus bus;
    // No compositor unless a test starts one: the machine's own must not answer.
    testing::ScopedEnv wayland_display{"WAYLAND_DISPLAY", "/nonexistent/qm-wayland-0"};
    fs::path desktop;
    // Where the capture looks for what the desktop lacks: all there unless a test says otherwise.
    std::optional<FakeInstall> install{Install{}};
    void SetUp() override {
        ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
        char templ[] = "/tmp/qm-wl-XXXXXX";
        desktop = mkdtemp(templ);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(desktop, ec);
    }
    Result<Screenshot> capture() {
        auto source = make_wayland_screen_source([this] { return install->places(); });
        return capture_screen(CaptureEnv{source.get(), [this] { return std::optional<fs::path>(desktop); }, {}});
    }
    // The capture shows the pattern's four quadrants at the fitted size.
    static void expect_pattern(const Screenshot& shot, Size screen, std::optional<uint8_t> blue = std::nullopt) {
        gsize n = 0;
        guchar* raw = g_base64_decode(shot.base64.c_str(), &n);
        auto png = decode_png(std::span<const uint8_t>(raw, n));
        g_free(raw);
        ASSERT_TRUE(png) << png.error();
        const Size want = fit_size(screen.width, screen.height);
        ASSERT_EQ(png->width, want.width);
        ASSERT_EQ(png->height, want.height);
        auto at = [&](double fx, double fy) {
            return &png->pixels[(size_t(fy * want.height) * want.width + size_t(fx * want.width)) * 4];
        };
        EXPECT_EQ(at(0.25, 0.25)[0], 200);
        EXPECT_EQ(at(0.25, 0.25)[1], 180);
        EXPECT_EQ(at(0.75, 0.75)[0], 10);
        EXPECT_EQ(at(0.75, 0.75)[1], 20);
        EXPECT_EQ(at(0.75, 0.75)[3], 255);
        if (blue) {
            EXPECT_EQ(at(0.25, 0.25)[2], *blue);
            EXPECT_EQ(at(0.75, 0.75)[2], *blue);
        }
    }
};

TEST_F(WaylandCapture, GnomeShellServiceGivesTheScreen) {
    FakeDesktop fake(Gnome::shoots, Portal::absent, pattern(1280, 1024));
    ASSERT_TRUE(fake.started);
    auto shot = capture();
    ASSERT_TRUE(shot) << shot.error();
    expect_pattern(*shot, {1280, 1024});
    ASSERT_EQ(fake.gnome_files.size(), 1u);
    EXPECT_TRUE(fs::path(fake.gnome_files[0]).is_absolute());
    EXPECT_FALSE(fs::exists(fake.gnome_files[0]));  // its copy is cleaned up
    EXPECT_TRUE(fake.portal_paths.empty());
    EXPECT_TRUE(fs::exists(shot->path));
}

TEST_F(WaylandCapture, PortalAnswersWhenGnomeShellIsMissing) {
    FakeDesktop fake(Gnome::absent, Portal::shoots, pattern(1920, 1080));
    ASSERT_TRUE(fake.started);
    auto shot = capture();
    ASSERT_TRUE(shot) << shot.error();
    expect_pattern(*shot, {1920, 1080});
    ASSERT_EQ(fake.portal_paths.size(), 1u);
    ASSERT_EQ(fake.portal_files.size(), 1u);
    EXPECT_FALSE(fs::exists(fake.portal_files[0]));  // the portal's saved shot is removed once read
}

TEST_F(WaylandCapture, PortalAnswersWhenGnomeShellRefuses) {
    FakeDesktop fake(Gnome::refuses, Portal::shoots, pattern(1080, 1920));
    ASSERT_TRUE(fake.started);
    auto shot = capture();
    ASSERT_TRUE(shot) << shot.error();
    expect_pattern(*shot, {1080, 1920});
    EXPECT_EQ(fake.gnome_files.size(), 1u);
    EXPECT_EQ(fake.portal_paths.size(), 1u);
}

// The error says first what the user can do, then what each service said. Here the
// desktop has every piece, so only the service's trouble is known.
TEST_F(WaylandCapture, FailureTextsSayWhatWentWrongThenWhatBothServicesSaid) {
    struct Case {
        const char* name;
        Gnome gnome;
        Portal portal;
        std::string start, gnome_part, portal_part;
    } cases[] = {
        {"neither", Gnome::absent, Portal::absent,
         "Failed to capture screen: no screenshot service (the desktop portal did not start) (GNOME Shell: ",
         "org.gnome.Shell.Screenshot", "org.freedesktop.portal.Desktop"},
        {"a portal without a screenshot backend", Gnome::absent, Portal::no_screenshot,
         "Failed to capture screen: the desktop portal offers no screenshot: its backend for this desktop did not "
         "start (restart xdg-desktop-portal from this session) (GNOME Shell: ",
         "org.gnome.Shell.Screenshot", "org.freedesktop.portal.Screenshot"},
        {"the portal's backend fails", Gnome::refuses, Portal::fails,
         "Failed to capture screen: the desktop portal could not take the screenshot (GNOME Shell: ",
         "GNOME Shell: the screenshot was refused", "portal: the screenshot failed)"},
        {"refused and cancelled", Gnome::refuses, Portal::cancels,
         "Failed to capture screen: GNOME Shell: the screenshot was refused; portal: the screenshot was cancelled",
         "GNOME Shell: the screenshot was refused", "portal: the screenshot was cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDesktop fake(c.gnome, c.portal, pattern(8, 8));
        ASSERT_TRUE(fake.started);
        auto shot = capture();
        ASSERT_FALSE(shot);
        EXPECT_THAT(shot.error(), ::testing::StartsWith(c.start));
        EXPECT_THAT(shot.error(), HasSubstr(c.gnome_part));
        EXPECT_THAT(shot.error(), HasSubstr("; portal: "));
        EXPECT_THAT(shot.error(), HasSubstr(c.portal_part));
        EXPECT_FALSE(fs::exists(desktop / "quillmark_screenshots_tmp"));
    }
}

// The page shows a failed cycle as a toast of 200 characters, "Error: " and the text:
// what the desktop lacks must be said within them, and what each service said follows.
TEST_F(WaylandCapture, FailureTextsNameTheMissingPieceWithinTheToast) {
    constexpr size_t kToastChars = 200 - std::string_view("Error: ").size();
    // clang-format off
    struct Case {
        const char* name;
        Install install;
        Portal portal;
        std::vector<std::string> said;      // within the toast, in this order
        std::vector<std::string> not_said;  // nowhere in the text
        std::optional<std::string> portal_display = std::nullopt;  // WAYLAND_DISPLAY of the portal
    } cases[] = {
        {"no PipeWire socket", {.pipewire = false}, Portal::no_screenshot,
         {"PipeWire is not running (start pipewire; xdg-desktop-portal-wlr needs it"},
         {"not installed"}},
        {"no wlr backend", {.portals = {"gtk"}}, Portal::no_screenshot,
         {"xdg-desktop-portal-wlr is not installed"},
         {"xdg-desktop-portal-gtk", "PipeWire"}},
        {"no gtk backend", {.portals = {"wlr"}}, Portal::no_screenshot,
         {"xdg-desktop-portal-gtk is not installed (the desktop portal offers screenshots only with its "
          "permission dialog)"},
         {"xdg-desktop-portal-wlr", "PipeWire"}},
        {"all present", {}, Portal::no_screenshot,
         {"the desktop portal offers no screenshot: its backend for this desktop did not start (restart "
          "xdg-desktop-portal from this session)"},
         {"not installed", "not running"}},
        {"no grim, the backend fails", {.grim = false}, Portal::fails,
         {"grim is not installed (xdg-desktop-portal-wlr takes its screenshots with it)",
          "the desktop portal could not take the screenshot"},
         {"PipeWire"}},
        {"no portal at all", {.portal_service = false}, Portal::absent,
         {"xdg-desktop-portal is not installed", "no screenshot service"},
         {"xdg-desktop-portal-wlr", "PipeWire"}},
        {"nothing of it on sway", {.portals = {}, .portal_service = false, .grim = false, .pipewire = false},
         Portal::absent,
         {"xdg-desktop-portal, xdg-desktop-portal-wlr, grim and xdg-desktop-portal-gtk are not installed; "
          "PipeWire is not running"},
         {}},
        {"the portal on another display", {}, Portal::no_screenshot,
         {"the desktop portal is on another Wayland display (wayland-0, not wayland-1) (run "
          "dbus-update-activation-environment WAYLAND_DISPLAY, then restart xdg-desktop-portal)"},
         {"not installed", "not running"},
         "wayland-0"},
        {"the portal without a display", {}, Portal::no_screenshot,
         {"the desktop portal has no WAYLAND_DISPLAY (this session's: wayland-1) (run "
          "dbus-update-activation-environment WAYLAND_DISPLAY, then restart xdg-desktop-portal)"},
         {"not installed", "not running"},
         ""},
        {"the portal on this display", {}, Portal::no_screenshot,
         {"the desktop portal offers no screenshot: its backend"},
         {"WAYLAND_DISPLAY", "not installed"},
         "wayland-1"},
        {"a portal that never answers, no gtk backend", {.portals = {"wlr"}}, Portal::silent,
         {"xdg-desktop-portal-gtk is not installed", "the desktop portal did not answer"},
         {"xdg-desktop-portal-wlr", "PipeWire"}},
        {"GNOME without its backend", {.desktops = {"ubuntu", "GNOME"}, .portals = {"gtk"}, .pipewire = false},
         Portal::no_screenshot,
         {"xdg-desktop-portal-gnome is not installed"},
         {"PipeWire", "xdg-desktop-portal-wlr", "grim"}},
        {"GNOME with its backend, no PipeWire", {.desktops = {"GNOME"}, .portals = {"gnome"}, .pipewire = false},
         Portal::no_screenshot,
         {"the desktop portal offers no screenshot: its backend"},
         {"PipeWire", "not installed"}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        install.emplace(c.install);
        DesktopPlaces places = install->places();
        // The portal shares the session's runtime folder; only its WAYLAND_DISPLAY differs.
        if (c.portal_display)
            places.portal_display = DisplayEnv{*c.portal_display, places.wayland_socket.parent_path()};
        auto source = make_wayland_screen_source([&] { return places; });
        FakeDesktop fake(Gnome::absent, c.portal, pattern(8, 8));
        ASSERT_TRUE(fake.started);
        auto shot = capture_screen(CaptureEnv{source.get(), [this] { return std::optional<fs::path>(desktop); }, {}});
        ASSERT_FALSE(shot);
        const std::string& text = shot.error();
        const std::string toast = text.substr(0, kToastChars);
        EXPECT_THAT(text, ::testing::StartsWith("Failed to capture screen: " + c.said.front())) << text;
        size_t at = 0;
        for (const std::string& piece : c.said) {
            EXPECT_THAT(toast, HasSubstr(piece)) << text;
            EXPECT_GE(toast.find(piece), at) << "out of order: " << piece;
            at = std::min(toast.find(piece), toast.size());
        }
        for (const std::string& piece : c.not_said) EXPECT_THAT(text, ::testing::Not(HasSubstr(piece))) << text;
        // What each service said still follows, for the console.
        const size_t details = text.find(" (GNOME Shell: ");
        ASSERT_NE(details, std::string::npos) << text;
        EXPECT_GT(details, at);
        EXPECT_THAT(text.substr(details), HasSubstr("org.gnome.Shell.Screenshot"));
        EXPECT_THAT(text.substr(details), HasSubstr("; portal: "));
        EXPECT_TRUE(text.ends_with(")")) << text;
    }
}

// Two or more monitors: only the primary screen is shot, at full detail.
TEST_F(WaylandCapture, OnlyThePrimaryScreenIsShot) {
    const FakeLayout side_by_side{{{"DP-1", 0, 0, 1920, 1080, 1, 0, false}, {"HDMI-1", 1920, 0, 1920, 1080, 1, 0, true}}};
    const FakeLayout primary_first_and_larger{
        {{"eDP-1", 0, 0, 2560, 1440, 1, 0, true}, {"DP-2", 2560, 360, 1920, 1080, 1, 0, false}}};
    const FakeLayout stacked{{{"DP-1", 0, 0, 1280, 1024, 1, 0, false},
                              {"DP-2", 0, 1024, 1280, 1024, 1, 0, false},
                              {"DP-3", 1280, 0, 1920, 1200, 1, 0, true}}};
    struct Case {
        const char* name;
        Gnome gnome;
        Portal portal;
        const FakeLayout& layout;
        size_t primary;  // index in the layout
    } cases[] = {
        {"GNOME Shell, primary on the right", Gnome::shoots, Portal::absent, side_by_side, 1},
        {"portal, primary on the right", Gnome::absent, Portal::shoots, side_by_side, 1},
        {"GNOME Shell refuses, portal, primary on the right", Gnome::refuses, Portal::shoots, side_by_side, 1},
        {"GNOME Shell, larger primary first", Gnome::shoots, Portal::absent, primary_first_and_larger, 0},
        {"portal, larger primary first", Gnome::absent, Portal::shoots, primary_first_and_larger, 0},
        {"GNOME Shell, three screens", Gnome::shoots, Portal::absent, stacked, 2},
        {"portal, three screens", Gnome::absent, Portal::shoots, stacked, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDesktop fake(c.gnome, c.portal, desktop_picture(c.layout), c.layout);
        ASSERT_TRUE(fake.started);
        auto shot = capture();
        ASSERT_TRUE(shot) << shot.error();
        const FakeMonitor& primary = c.layout.monitors[c.primary];
        expect_pattern(*shot, {uint32_t(primary.mode_width), uint32_t(primary.mode_height)}, screen_blue(c.primary));
        if (c.gnome != Gnome::absent) {
            ASSERT_EQ(fake.gnome_areas.size(), 1u);
            EXPECT_EQ(fake.gnome_areas[0],
                      (std::vector<int32_t>{primary.x, primary.y, primary.mode_width, primary.mode_height}));
        }
        if (c.portal != Portal::absent) {
            EXPECT_EQ(fake.portal_paths.size(), 1u);
        }
    }
}

TEST_F(WaylandCapture, ScreensComeFromTheDisplayConfigurationPrimaryFirst) {
    // clang-format off
    struct Case {
        const char* name;
        FakeLayout layout;
        std::vector<Screen> want;
    } cases[] = {
        {"unscaled, primary second",
         {{{"DP-1", 0, 0, 1920, 1080, 1, 0, false}, {"HDMI-1", 1920, 0, 2560, 1440, 1, 0, true}}},
         {{"HDMI-1", 1920, 0, 2560, 1440}, {"DP-1", 0, 0, 1920, 1080}}},
        {"logical layout: sizes divided by the scale",
         {{{"eDP-1", 0, 0, 3840, 2160, 2, 0, true}, {"DP-1", 1920, 0, 2880, 1800, 1.5, 0, false}}, 1u},
         {{"eDP-1", 0, 0, 1920, 1080}, {"DP-1", 1920, 0, 1920, 1200}}},
        {"no layout mode said: logical",
         {{{"eDP-1", 0, 0, 2880, 1800, 1.5, 0, true}}},
         {{"eDP-1", 0, 0, 1920, 1200}}},
        {"physical layout: the mode's size whatever the scale",
         {{{"eDP-1", 0, 0, 3840, 2160, 2, 0, true}}, 2u},
         {{"eDP-1", 0, 0, 3840, 2160}}},
        {"turned by 90 and 270 degrees, mirrored turns too",
         {{{"DP-1", 0, 0, 1920, 1080, 1, 1, true}, {"DP-2", 1080, 0, 1920, 1080, 1, 3, false},
           {"DP-3", 2160, 0, 1920, 1080, 1, 5, false}, {"DP-4", 3240, 0, 1920, 1080, 1, 2, false}}},
         {{"DP-1", 0, 0, 1080, 1920}, {"DP-2", 1080, 0, 1080, 1920}, {"DP-3", 2160, 0, 1080, 1920},
          {"DP-4", 3240, 0, 1920, 1080}}},
        {"negative positions",
         {{{"DP-1", -1920, -200, 1920, 1080, 1, 0, false}, {"DP-2", 0, 0, 1920, 1080, 1, 0, true}}},
         {{"DP-2", 0, 0, 1920, 1080}, {"DP-1", -1920, -200, 1920, 1080}}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDesktop fake(Gnome::absent, Portal::absent, pattern(8, 8), c.layout);
        ASSERT_TRUE(fake.started);
        auto screens = make_wayland_screen_source()->list_screens();
        ASSERT_TRUE(screens) << screens.error();
        expect_screens(*screens, c.want);
    }
}

// Neither Mutter's display configuration nor a compositor's description of its outputs.
TEST_F(WaylandCapture, WithoutADescriptionOfTheScreensTheWholeDesktopIsTheScreen) {
    enum class Compositor { none,
                            without_xdg_output,
                            silent };
    struct Case {
        const char* name;
        Compositor compositor;
    } cases[] = {
        {"no compositor", Compositor::none},
        {"a compositor without xdg-output", Compositor::without_xdg_output},
        {"a compositor that never answers", Compositor::silent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        std::optional<testing::FakeCompositor> compositor;
        std::optional<testing::ScopedEnv> display;
        int silent = -1;
        if (c.compositor == Compositor::without_xdg_output) {
            compositor.emplace(std::vector<testing::FakeOutput>{{"DP-1", 0, 0, 640, 512}},
                               testing::FakeCompositor::XdgOutput::absent);
            ASSERT_TRUE(compositor->started());
            display.emplace("WAYLAND_DISPLAY", compositor->socket());
        } else if (c.compositor == Compositor::silent) {
            const std::string socket = (dir.path() / "wayland-0").string();
            silent = testing::FakeCompositor::listening_socket(socket);
            ASSERT_GE(silent, 0);
            display.emplace("WAYLAND_DISPLAY", socket);
        }
        FakeDesktop fake(Gnome::shoots, Portal::absent, pattern(1280, 1024));
        ASSERT_TRUE(fake.started);
        auto screens = make_wayland_screen_source()->list_screens();
        ASSERT_TRUE(screens) << screens.error();
        ASSERT_EQ(screens->size(), 1u);
        EXPECT_EQ((*screens)[0].width, 0u);
        EXPECT_EQ((*screens)[0].height, 0u);
        if (c.compositor != Compositor::silent) {
            auto shot = capture();
            ASSERT_TRUE(shot) << shot.error();
            EXPECT_TRUE(fake.gnome_areas.empty());
            expect_pattern(*shot, {1280, 1024});
        }
        if (silent >= 0) close(silent);
    }
}

// sway, Hyprland, river, ...: no Mutter; the compositor lists its outputs itself.
TEST_F(WaylandCapture, WithoutMutterTheScreensAreTheCompositorsOutputsInItsOrder) {
    struct Case {
        const char* name;
        std::vector<testing::FakeOutput> outputs;
        std::vector<Screen> want;
    } cases[] = {
        {"two outputs of different sizes",
         {{"HEADLESS-1", 0, 0, 1920, 1080}, {"HEADLESS-2", 1920, 0, 1280, 720}},
         {{"HEADLESS-1", 0, 0, 1920, 1080}, {"HEADLESS-2", 1920, 0, 1280, 720}}},
        {"the compositor's order, not left to right",
         {{"DP-2", 1920, 0, 1920, 1080}, {"DP-1", 0, 0, 1920, 1080}},
         {{"DP-2", 1920, 0, 1920, 1080}, {"DP-1", 0, 0, 1920, 1080}}},
        {"logical sizes of scaled outputs, negative positions",
         {{"eDP-1", 0, 0, 1280, 800, 2}, {"DP-1", -2560, -200, 2560, 1440, 1}},
         {{"eDP-1", 0, 0, 1280, 800}, {"DP-1", -2560, -200, 2560, 1440}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeCompositor compositor(c.outputs);
        ASSERT_TRUE(compositor.started());
        testing::ScopedEnv display("WAYLAND_DISPLAY", compositor.socket());
        auto screens = make_wayland_screen_source()->list_screens();
        ASSERT_TRUE(screens) << screens.error();
        expect_screens(*screens, c.want);
    }
}

// The portal shoots the whole desktop; the capture is the first output of the list.
TEST_F(WaylandCapture, WithoutMutterTheCaptureIsTheCompositorsFirstOutput) {
    struct Case {
        const char* name;
        Gnome gnome;
        std::vector<testing::FakeOutput> outputs;
        uint32_t factor;  // the portal's picture in device pixels per logical one
    } cases[] = {
        {"portal, two outputs of different sizes", Gnome::absent, {{"HEADLESS-1", 0, 0, 1920, 1080}, {"HEADLESS-2", 1920, 0, 1280, 720}}, 1},
        {"portal, the first output on the right", Gnome::refuses, {{"DP-2", 1280, 0, 1920, 1200}, {"DP-1", 0, 0, 1280, 1024}}, 1},
        {"portal, outputs at scale 2 shot at full detail", Gnome::absent, {{"eDP-1", 0, 0, 1280, 720, 2}, {"DP-1", 1280, 0, 1280, 720, 2}}, 2},
        {"GNOME Shell asked for the first output's area", Gnome::shoots, {{"HEADLESS-1", 0, 0, 1920, 1080}, {"HEADLESS-2", 1920, 0, 1280, 720}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeCompositor compositor(c.outputs);
        ASSERT_TRUE(compositor.started());
        testing::ScopedEnv display("WAYLAND_DISPLAY", compositor.socket());
        FakeDesktop fake(c.gnome, c.gnome == Gnome::shoots ? Portal::absent : Portal::shoots,
                         outputs_picture(c.outputs, c.factor));
        ASSERT_TRUE(fake.started);
        auto shot = capture();
        ASSERT_TRUE(shot) << shot.error();
        const auto& first = c.outputs[0];
        expect_pattern(*shot, {uint32_t(first.width) * c.factor, uint32_t(first.height) * c.factor},
                       screen_blue(0));
        if (c.gnome == Gnome::shoots) {
            ASSERT_EQ(fake.gnome_areas.size(), 1u);
            EXPECT_EQ(fake.gnome_areas[0], (std::vector<int32_t>{first.x, first.y, first.width, first.height}));
        } else {
            EXPECT_EQ(fake.portal_paths.size(), 1u);
        }
    }
}

// A portal picture larger than the layout (screens shot at their full resolution)
// is cut in proportion.
TEST_F(WaylandCapture, APortalPictureAtTwiceTheLayoutIsCutInProportion) {
    const FakeLayout scaled{{{"DP-1", 0, 0, 1920, 1080, 1, 0, false}, {"eDP-1", 1920, 0, 3840, 2160, 2, 0, true}}, 1u};
    // Both screens at twice their layout size: 3840x2160 each, side by side.
    RgbaFrame picture{7680, 2160, std::vector<uint8_t>(size_t(7680) * 2160 * 4)};
    paint_pattern(picture, 0, 0, 3840, 2160, screen_blue(0));
    paint_pattern(picture, 3840, 0, 3840, 2160, screen_blue(1));
    FakeDesktop fake(Gnome::absent, Portal::shoots, std::move(picture), scaled);
    ASSERT_TRUE(fake.started);
    auto shot = capture();
    ASSERT_TRUE(shot) << shot.error();
    expect_pattern(*shot, {3840, 2160}, screen_blue(1));
}

TEST(WaylandSource, NoSessionBus) {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qm-bus", 1);
    auto shot = make_wayland_screen_source()->capture(Screen{});
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_FALSE(shot);
    EXPECT_THAT(shot.error(), ::testing::StartsWith("Failed to capture screen: no session bus: "));
}

}  // namespace
}  // namespace qm::capture
