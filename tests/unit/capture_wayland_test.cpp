// The Wayland path against a real session bus: a private dbus-daemon and our own
// stand-ins for GNOME Shell's screenshot service and the desktop portal.
#include <fcntl.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "capture/capture.hpp"

extern char** environ;

namespace qm::capture {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// dbus-daemon on a private socket; its address goes into DBUS_SESSION_BUS_ADDRESS.
class SessionBus {
public:
    SessionBus() {
        int fds[2];
        if (pipe(fds) != 0) return;
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1", nullptr};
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
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

enum class Gnome { absent, shoots, refuses };
enum class Portal { absent, shoots, cancels };

constexpr char kGnomeXml[] =
    "<node><interface name='org.gnome.Shell.Screenshot'><method name='Screenshot'>"
    "<arg type='b' direction='in'/><arg type='b' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='b' direction='out'/><arg type='s' direction='out'/></method></interface></node>";
constexpr char kPortalXml[] =
    "<node><interface name='org.freedesktop.portal.Screenshot'><method name='Screenshot'>"
    "<arg type='s' direction='in'/><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/>"
    "</method></interface></node>";

// The two desktop services, served from a thread of their own on the test bus.
class FakeDesktop {
public:
    FakeDesktop(Gnome gnome, Portal portal, RgbaFrame screen)
        : gnome_(gnome), portal_(portal), screen_(std::move(screen)) {
        char templ[] = "/tmp/qm-portal-XXXXXX";
        portal_dir_ = mkdtemp(templ);
        std::atomic<bool> ready{false};
        thread_ = std::thread([this, &ready] { run(ready); });
        while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~FakeDesktop() {
        g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, loop_);
        thread_.join();
        std::error_code ec;
        fs::remove_all(portal_dir_, ec);
    }
    std::vector<std::string> gnome_files;   // file names GNOME Shell was asked to write
    std::vector<std::string> portal_paths;  // request paths the portal answered on
    std::vector<std::string> portal_files;  // files the portal saved its shots in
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
                serve(kPortalXml, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Desktop");
            started = true;
        } else {
            g_error_free(error);
        }
        ready = true;
        g_main_loop_run(loop_);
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

    bool write_png(const std::string& path) {
        auto png = encode_png(screen_);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
        return static_cast<bool>(out);
    }

    static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar* interface,
                        const gchar*, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeDesktop*>(data);
        if (std::string(interface) == "org.gnome.Shell.Screenshot") {
            gboolean cursor, flash;
            const gchar* file;
            g_variant_get(parameters, "(bb&s)", &cursor, &flash, &file);
            self->gnome_files.push_back(file);
            const bool ok = self->gnome_ == Gnome::shoots && self->write_png(file);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(bs)", ok, file));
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
        guint32 code = 1;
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

    Gnome gnome_;
    Portal portal_;
    RgbaFrame screen_;
    fs::path portal_dir_;
    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
};

RgbaFrame pattern(uint32_t w, uint32_t h) {
    RgbaFrame f{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &f.pixels[(size_t(y) * w + x) * 4];
            const bool left = x < w / 2;
            p[0] = left ? 200 : 10, p[1] = y < h / 2 ? 180 : 20, p[2] = 90, p[3] = 255;
        }
    return f;
}

class WaylandCapture : public ::testing::Test {
protected:
    SessionBus bus;
    fs::path desktop;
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
        auto source = make_wayland_screen_source();
        return capture_screen(CaptureEnv{source.get(), [this] { return std::optional<fs::path>(desktop); }, {}});
    }
    // The capture shows the pattern's four quadrants at the fitted size.
    static void expect_pattern(const Screenshot& shot, Size screen) {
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

TEST_F(WaylandCapture, FailureTextsNameBothServices) {
    struct Case {
        const char* name;
        Gnome gnome;
        Portal portal;
        std::string gnome_part, portal_part;
    } cases[] = {
        {"neither", Gnome::absent, Portal::absent, "org.gnome.Shell.Screenshot", "org.freedesktop.portal.Desktop"},
        {"refused and cancelled", Gnome::refuses, Portal::cancels, "GNOME Shell: the screenshot was refused",
         "portal: the screenshot was cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDesktop fake(c.gnome, c.portal, pattern(8, 8));
        ASSERT_TRUE(fake.started);
        auto shot = capture();
        ASSERT_FALSE(shot);
        EXPECT_THAT(shot.error(), ::testing::StartsWith("Failed to capture screen: GNOME Shell: "));
        EXPECT_THAT(shot.error(), HasSubstr(c.gnome_part));
        EXPECT_THAT(shot.error(), HasSubstr("; portal: "));
        EXPECT_THAT(shot.error(), HasSubstr(c.portal_part));
        EXPECT_FALSE(fs::exists(desktop / "quillmark_screenshots_tmp"));
    }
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
