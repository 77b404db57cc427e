// The capture on a real wlroots compositor: headless sway (pixman renderer) with two
// outputs of different sizes and pictures, PipeWire, and the desktop portal with its
// wlr and gtk backends on a private session bus. The program's own listing and capture
// run in that session (wayland_capture_probe); grim's picture of the first output,
// fitted the same way, is what the capture must be.
//
// sway refuses to run as root: run by root, the session and everything in it run as
// nobody, with a runtime folder of its own; run by anyone else, as that user. The
// test process adopts every process of the session (child subreaper) and ends them all.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/image.hpp"
#include "e2e/eventually.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::capture::RgbaFrame;
using qm::e2e::eventually;

constexpr qm::capture::Size kFirst{1920, 1080}, kSecond{1280, 720};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string tail(const fs::path& path, size_t bytes = 2000) {
    const std::string text = read_file(path);
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

// A picture with detail at every scale: quadrants told apart by red and green, a
// fine diagonal pattern in blue, and `blue_base` telling the outputs apart.
RgbaFrame picture(qm::capture::Size size, uint8_t blue_base) {
    RgbaFrame f{size.width, size.height, std::vector<uint8_t>(size_t(size.width) * size.height * 4)};
    for (uint32_t y = 0; y < size.height; ++y)
        for (uint32_t x = 0; x < size.width; ++x) {
            uint8_t* p = &f.pixels[(size_t(y) * size.width + x) * 4];
            p[0] = x < size.width / 2 ? 220 : 30;
            p[1] = y < size.height / 2 ? 190 : 40;
            p[2] = static_cast<uint8_t>(blue_base + ((x + y) / 4) % 2 * 40);
            p[3] = 255;
        }
    return f;
}

RgbaFrame fitted(const RgbaFrame& frame) {
    const auto size = qm::capture::fit_size(frame.width, frame.height);
    return qm::capture::resize_lanczos3(frame, size.width, size.height);
}

qm::Result<RgbaFrame> read_png(const fs::path& path) {
    const std::string bytes = read_file(path);
    return qm::capture::decode_png({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

struct Difference {
    size_t bytes = 0;  // how many bytes differ
    int largest = 0;   // by how much at most
};
Difference compare(const RgbaFrame& a, const RgbaFrame& b) {
    Difference d;
    for (size_t i = 0; i < std::min(a.pixels.size(), b.pixels.size()); ++i) {
        const int delta = std::abs(int(a.pixels[i]) - int(b.pixels[i]));
        if (delta) ++d.bytes;
        d.largest = std::max(d.largest, delta);
    }
    return d;
}

bool executable(const std::string& name) {
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
    std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    for (std::string dir; std::getline(path, dir, ':');)
        if (!dir.empty() && access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
    return false;
}

class SwaySession : public ::testing::Test {
public:
    enum class PipeWire { running,
                          absent };

protected:
    void SetUp() override {
        std::vector<std::string> missing;
        for (const char* tool : {"sway", "swaybg", "grim", "pipewire", "dbus-daemon", "setpriv",
                                 "/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-wlr",
                                 "/usr/libexec/xdg-desktop-portal-gtk"})
            if (!executable(tool)) missing.push_back(tool);
        if (!missing.empty()) {
            std::string list;
            for (const auto& m : missing) list += " " + m;
            GTEST_SKIP() << "needs sway, swaybg, grim, PipeWire and xdg-desktop-portal with its wlr and gtk "
                            "backends; missing:"
                         << list;
        }
        // Every process of the session becomes ours once its parent is gone.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

        if (geteuid() == 0) {
            const passwd* nobody = getpwnam("nobody");
            ASSERT_NE(nobody, nullptr);
            uid_ = nobody->pw_uid;
            gid_ = nobody->pw_gid;
        } else {
            uid_ = geteuid();
            gid_ = getegid();
        }
        root_ = dir_.path();
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        for (const char* sub : {"run", "home", "out"}) {
            fs::create_directory(root_ / sub);
            ASSERT_EQ(chown((root_ / sub).c_str(), uid_, gid_), 0);
        }
        fs::permissions(root_ / "run", fs::perms::owner_all);

        first_ = picture(kFirst, 40);
        const RgbaFrame second = picture(kSecond, 160);
        write_png(root_ / "first.png", first_);
        write_png(root_ / "second.png", second);
        fs::copy_file(QM_WAYLAND_PROBE, root_ / "probe");
        fs::permissions(root_ / "probe", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
        std::ofstream(root_ / "sway.conf") << "xwayland disable\n"
                                           << "output HEADLESS-1 mode 1920x1080 position 0 0 bg "
                                           << (root_ / "first.png").string() << " stretch\n"
                                           << "output HEADLESS-2 mode 1280x720 position 1920 0 bg "
                                           << (root_ / "second.png").string() << " stretch\n";
        for (const char* file : {"first.png", "second.png", "sway.conf"})
            fs::permissions(root_ / file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                              fs::perms::others_read);

        env_ = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                "HOME=" + (root_ / "home").string(),
                "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                "XDG_CURRENT_DESKTOP=sway",
                "XDG_SESSION_TYPE=wayland"};
    }

    void TearDown() override { end_every_process(); }

    static void write_png(const fs::path& path, const RgbaFrame& frame) {
        auto png = qm::capture::encode_png(frame);
        ASSERT_TRUE(png) << png.error();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    }

    // argv run as the session's user in the session's environment (plus `more`), its
    // output in `log`, in a process group of its own.
    pid_t spawn(const std::vector<std::string>& argv, const fs::path& log, std::vector<std::string> more = {}) {
        std::vector<std::string> all;
        if (geteuid() == 0)
            all = {"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_), "--clear-groups",
                   "--"};
        all.insert(all.end(), {"env", "-i"});
        all.insert(all.end(), env_.begin(), env_.end());
        all.insert(all.end(), more.begin(), more.end());
        all.insert(all.end(), argv.begin(), argv.end());
        std::vector<char*> args;
        for (auto& a : all) args.push_back(a.data());
        args.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        pid_t pid = -1;
        if (posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        return pid;
    }

    // Runs argv to its end (at most `deadline`); its exit status, -1 when it did not end.
    int run(const std::vector<std::string>& argv, const fs::path& log, std::vector<std::string> more = {},
            std::chrono::milliseconds deadline = 60s) {
        const pid_t pid = spawn(argv, log, std::move(more));
        if (pid <= 0) return -1;
        int status = 0;
        if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, deadline, 20ms)) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    bool alive(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

    // The portal reads its backends from a folder of the test's own holding the
    // machine's .portal files but `name`'s: that backend is as good as not installed.
    void hide_portal_backend(const std::string& name) {
        const fs::path portals = root_ / "portals";
        fs::create_directory(portals);
        for (const auto& entry : fs::directory_iterator("/usr/share/xdg-desktop-portal/portals"))
            if (entry.path().filename() != name + ".portal")
                fs::copy_file(entry.path(), portals / entry.path().filename());
        env_.push_back("XDG_DESKTOP_PORTAL_DIR=" + portals.string());
    }

    // bus_env: more of the environment of the session bus, and so of the services it starts.
    void start_session(PipeWire pipewire_state = PipeWire::running, std::vector<std::string> bus_env = {}) {
        const pid_t sway = spawn({"sway", "-c", (root_ / "sway.conf").string()}, root_ / "sway.log",
                                 {"WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_HEADLESS_OUTPUTS=2",
                                  "WLR_LIBINPUT_NO_DEVICES=1"});
        ASSERT_GT(sway, 0);
        ASSERT_TRUE(eventually(
            [&] {
                std::error_code ec;
                for (const auto& entry : fs::directory_iterator(root_ / "run", ec)) {
                    const std::string name = entry.path().filename().string();
                    if (name.starts_with("wayland-") && !name.ends_with(".lock") && entry.is_socket())
                        wayland_display_ = name;
                }
                return !wayland_display_.empty() || !alive(sway);
            },
            qm::e2e::kPromptly))
            << tail(root_ / "sway.log");
        ASSERT_FALSE(wayland_display_.empty()) << "sway ended:\n"
                                               << tail(root_ / "sway.log");
        env_.push_back("WAYLAND_DISPLAY=" + wayland_display_);

        // xdg-desktop-portal-wlr ends at once without PipeWire.
        if (pipewire_state == PipeWire::running) {
            const pid_t pipewire = spawn({"pipewire"}, root_ / "pipewire.log");
            ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "run" / "pipewire-0") || !alive(pipewire); }))
                << tail(root_ / "pipewire.log");
            ASSERT_TRUE(fs::exists(root_ / "run" / "pipewire-0")) << tail(root_ / "pipewire.log");
        }

        // The machine's service files (the portal and its backends), nothing else of the
        // machine's session: the bus is ours, in the session's runtime folder.
        const pid_t bus = spawn({"sh", "-c",
                                 "exec dbus-daemon --session --nofork --nopidfile --address=unix:path=\"$1\" "
                                 "--print-address=3 3>\"$2\"",
                                 "sh", (root_ / "run" / "bus").string(), (root_ / "out" / "bus-address").string()},
                                root_ / "bus.log", std::move(bus_env));
        ASSERT_TRUE(eventually([&] {
            const std::string text = read_file(root_ / "out" / "bus-address");
            return text.find('\n') != std::string::npos || !alive(bus);
        })) << tail(root_ / "bus.log");
        std::string address = read_file(root_ / "out" / "bus-address");
        ASSERT_NE(address.find('\n'), std::string::npos) << tail(root_ / "bus.log");
        address.resize(address.find('\n'));
        env_.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);

        // The first output shows its picture once swaybg has drawn it.
        Difference shown{SIZE_MAX, 255};
        const bool drawn = eventually(
            [&] {
                if (run({"grim", "-o", "HEADLESS-1", (root_ / "out" / "grim.png").string()}, root_ / "grim.log") !=
                    0)
                    return false;
                auto grim = read_png(root_ / "out" / "grim.png");
                if (!grim || grim->width != kFirst.width || grim->height != kFirst.height) return false;
                shown = compare(*grim, first_);
                return shown.largest <= 2;
            },
            qm::e2e::kPromptly, 100ms);
        ASSERT_TRUE(drawn) << "the first output does not show its picture (largest difference " << shown.largest
                           << "): " << tail(root_ / "grim.log") << tail(root_ / "sway.log");
    }

    // Ends every process of the session: our children first, then whoever they left
    // behind, which the subreaper made ours; killed after ten seconds.
    void end_every_process() {
        const auto until = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            std::vector<pid_t> children;
            for (const auto& entry : fs::directory_iterator("/proc")) {
                const std::string name = entry.path().filename().string();
                if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                const std::string stat = read_file(entry.path() / "stat");
                const auto close = stat.rfind(')');
                if (close == std::string::npos) continue;
                std::istringstream rest(stat.substr(close + 2));
                char state = 0;
                pid_t parent = 0;
                rest >> state >> parent;
                if (parent == getpid()) children.push_back(std::stoi(name));
            }
            if (children.empty()) return;
            const int signal = std::chrono::steady_clock::now() < until ? SIGTERM : SIGKILL;
            for (pid_t child : children) kill(child, signal);
            for (pid_t child : children)
                eventually([&] { return waitpid(child, nullptr, WNOHANG) != 0; }, 2s, 10ms);
        }
    }

    qm::testing::TempDir dir_;
    fs::path root_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::vector<std::string> env_;
    std::string wayland_display_;
    RgbaFrame first_;
};

// xdg-desktop-portal-wlr saves every screenshot as /tmp/out.png, so the captures of two
// sessions at once (another run of this test on the machine) could read each other's
// picture. They take turns: this holds the machine's turn while it lives.
class PortalTurn {
public:
    PortalTurn() {
        const char* path = "/tmp/quillmark-portal-wlr.lock";
        fd_ = open(path, O_RDONLY | O_CLOEXEC);
        if (fd_ < 0 && errno == ENOENT) {
            // Readable by all, so that runs by other users can lock it too.
            const int made = open(path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
            if (made >= 0) {
                fchmod(made, 0644);
                close(made);
            }
            fd_ = open(path, O_RDONLY | O_CLOEXEC);
        }
        held_ = fd_ >= 0 && eventually([&] { return flock(fd_, LOCK_EX | LOCK_NB) == 0; }, 120s, 50ms);
    }
    ~PortalTurn() {
        if (fd_ >= 0) close(fd_);
    }
    PortalTurn(const PortalTurn&) = delete;
    PortalTurn& operator=(const PortalTurn&) = delete;
    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

struct ProbeAnswer {
    std::vector<std::string> screens;  // "name x y width height"
    long milliseconds = -1;
    std::string png;
    std::string error;
};

ProbeAnswer parse_probe(const std::string& text) {
    ProbeAnswer answer;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("screen ")) answer.screens.push_back(line.substr(7));
        if (line.starts_with("error ")) answer.error = line.substr(6);
        if (line.starts_with("capture ")) {
            std::istringstream fields(line.substr(8));
            fields >> answer.milliseconds >> answer.png;
        }
    }
    return answer;
}

const std::vector<std::string> kWantScreens{"HEADLESS-1 0 0 1920 1080", "HEADLESS-2 1920 0 1280 720"};

TEST_F(SwaySession, TheCaptureIsTheFirstOutputAsGrimSeesIt) {
    ASSERT_NO_FATAL_FAILURE(start_session());
    const auto& want_screens = kWantScreens;
    // The first capture starts the portal and its backends; the second finds them running.
    const PortalTurn turn;
    ASSERT_TRUE(turn.held()) << "another capture through xdg-desktop-portal-wlr held /tmp/out.png for two minutes";
    std::vector<long> times;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "portal started by the capture" : "portal running");
        const fs::path log = root_ / ("probe" + std::to_string(round) + ".log");
        const int status = run({(root_ / "probe").string(), (root_ / "out").string()}, log);
        const ProbeAnswer answer = parse_probe(read_file(log));
        ASSERT_EQ(status, 0) << read_file(log) << tail(root_ / "bus.log");
        EXPECT_EQ(answer.screens, want_screens);

        auto capture = read_png(answer.png);
        ASSERT_TRUE(capture) << capture.error();
        ASSERT_EQ(capture->width, 960u);
        ASSERT_EQ(capture->height, 540u);
        // grim's picture of the first output, fitted as the capture fits it.
        ASSERT_EQ(run({"grim", "-o", "HEADLESS-1", (root_ / "out" / "grim.png").string()}, root_ / "grim.log"), 0)
            << tail(root_ / "grim.log");
        auto grim = read_png(root_ / "out" / "grim.png");
        ASSERT_TRUE(grim) << grim.error();
        ASSERT_EQ(grim->width, kFirst.width);
        ASSERT_EQ(grim->height, kFirst.height);
        const Difference from_grim = compare(*capture, fitted(*grim));
        EXPECT_EQ(from_grim.bytes, 0u) << "largest difference " << from_grim.largest;
        // And it is the first output's picture, not the second's.
        const Difference from_picture = compare(*capture, fitted(first_));
        EXPECT_LE(from_picture.largest, 2);
        times.push_back(answer.milliseconds);
    }
    std::cout << "[ figures  ] screens " << want_screens[0] << " | " << want_screens[1]
              << "; capture 960x540, identical to grim -o HEADLESS-1 fitted; capture_screen " << times[0]
              << " ms (portal started), " << times[1] << " ms (portal running)\n";
    RecordProperty("capture_ms_cold", std::to_string(times[0]));
    RecordProperty("capture_ms_warm", std::to_string(times[1]));
}

// A session that lacks one piece: the portal then has no screenshot to offer, and the
// error must name that piece within the page's toast, 200 characters of "Error: " and
// the text, with what each service said after it.
struct MissingPiece {
    const char* name;
    SwaySession::PipeWire pipewire;
    const char* hidden_backend;        // a .portal file the portal does not see, or null
    std::vector<std::string> bus_env;  // more environment for the bus and its services
    std::string said;
};

void PrintTo(const MissingPiece& piece, std::ostream* out) { *out << piece.name; }

class SwayWithoutAPiece : public SwaySession, public ::testing::WithParamInterface<MissingPiece> {};

TEST_P(SwayWithoutAPiece, TheErrorNamesItWithinTheToast) {
    const MissingPiece& c = GetParam();
    if (c.hidden_backend) hide_portal_backend(c.hidden_backend);
    ASSERT_NO_FATAL_FAILURE(start_session(c.pipewire, c.bus_env));
    const fs::path log = root_ / "probe.log";
    EXPECT_EQ(run({(root_ / "probe").string(), (root_ / "out").string()}, log), 1);
    const ProbeAnswer answer = parse_probe(read_file(log));
    EXPECT_EQ(answer.screens, kWantScreens);
    std::cout << "[ error    ] " << answer.error << "\n";
    const std::string toast = ("Error: " + answer.error).substr(0, 200);
    EXPECT_TRUE(answer.error.starts_with("Failed to capture screen: ")) << answer.error;
    EXPECT_NE(toast.find(c.said), std::string::npos) << "not within the toast: " << c.said << "\n"
                                                     << toast;
    const size_t details = answer.error.find(" (GNOME Shell: ");
    ASSERT_NE(details, std::string::npos) << answer.error;
    EXPECT_LT(answer.error.find(c.said), details);
    EXPECT_NE(answer.error.find("; portal: ", details), std::string::npos) << answer.error;
}

// xdg-desktop-portal-wlr ends at once without PipeWire, or when it finds no compositor
// on the display it was given.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Pieces, SwayWithoutAPiece, ::testing::Values(
    MissingPiece{"PipeWire", SwaySession::PipeWire::absent, nullptr, {}, "PipeWire is not running"},
    MissingPiece{"wlr", SwaySession::PipeWire::running, "wlr", {}, "xdg-desktop-portal-wlr is not installed"},
    MissingPiece{"gtk", SwaySession::PipeWire::running, "gtk", {}, "xdg-desktop-portal-gtk is not installed"},
    MissingPiece{"display", SwaySession::PipeWire::running, nullptr, {"WAYLAND_DISPLAY=wayland-9"},
                 "the desktop portal is on another Wayland display (wayland-9, not wayland-"}),
    [](const ::testing::TestParamInfo<MissingPiece>& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
