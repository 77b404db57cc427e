#include "context/context.hpp"
#include "fakes/xvfb.hpp"
#include "process/process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::context::ForegroundWindow;
using qm::context::GitProbe;
using qm::testing::TempDir;
using qm::testing::write_file;

namespace {

// Runs the real git for test set-up, isolated from the machine's own configuration.
std::string git(const fs::path& dir, std::vector<std::string> args) {
    qm::process::Command command;
    command.program = "git";
    command.args = {"-c", "user.name=Test", "-c", "user.email=test@example.invalid",
                    "-c", "commit.gpgsign=false", "-c", "init.defaultBranch=main"};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.working_dir = dir;
    command.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
    auto done = qm::process::run(command, 30s);
    EXPECT_TRUE(done && done->status.success()) << "git " << args[0];
    return done ? done->out : "";
}

// A repository with one commit of `message`.
void make_repo(const fs::path& dir, const std::string& message) {
    git(dir, {"init", "-q"});
    write_file(dir / "a.txt", "hello\n");
    git(dir, {"add", "a.txt"});
    git(dir, {"commit", "-q", "-m", message});
}

}  // namespace

TEST(ContextGit, ReadsRealCheckouts) {
    TempDir clean, dirty, multi, empty_repo, plain;
    make_repo(clean.path(), "first");
    make_repo(dirty.path(), "first");
    write_file(dirty.path() / "new.txt", "untracked\n");
    make_repo(multi.path(), "Subject line\n\nBody one\n  indented two\n");
    git(empty_repo.path(), {"init", "-q"});  // no commit: HEAD names no revision
    git(clean.path(), {"branch", "-q", "-m", "feature/x"});

    auto c = qm::context::get_git_context(clean.path());
    ASSERT_TRUE(c);
    EXPECT_EQ(qm::context::to_json(*c).dump(),
              R"({"branch":"feature/x","last_commit":"first","has_changes":false})");

    auto d = qm::context::get_git_context(dirty.path());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->branch, "main");
    EXPECT_TRUE(d->has_changes);

    auto m = qm::context::get_git_context(multi.path());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->last_commit, "Subject line\n\nBody one\n  indented two");
    EXPECT_FALSE(m->has_changes);

    EXPECT_FALSE(qm::context::get_git_context(empty_repo.path()));
    EXPECT_FALSE(qm::context::get_git_context(plain.path()));
    EXPECT_FALSE(qm::context::get_git_context((plain.path() / "missing").string()));
}

TEST(ContextGit, NeverRunsRepositoryProgramsNorWritesTheIndex) {
    TempDir repo, marks;
    make_repo(repo.path(), "first");
    auto marker = [&](const char* name) { return marks.path() / name; };
    auto hook = [&](const char* name) {
        return "#!/bin/sh\ntouch '" + marker(name).string() + "'\ncat >/dev/null 2>&1\nexit 0\n";
    };
    write_file(repo.path() / ".git" / "fsmonitor.sh", hook("fsmonitor"), true);
    write_file(repo.path() / ".git" / "hooks" / "post-index-change", hook("hook"), true);
    git(repo.path(), {"config", "core.fsmonitor", (repo.path() / ".git" / "fsmonitor.sh").string()});
    // Stat-dirty but unchanged: a plain status would refresh and rewrite the index.
    fs::last_write_time(repo.path() / "a.txt", fs::last_write_time(repo.path() / "a.txt") + 5s);
    auto index = repo.path() / ".git" / "index";
    struct stat before;
    ASSERT_EQ(::stat(index.c_str(), &before), 0);
    std::this_thread::sleep_for(20ms);

    auto context = qm::context::get_git_context(repo.path());
    ASSERT_TRUE(context);
    EXPECT_FALSE(context->has_changes);
    EXPECT_FALSE(fs::exists(marker("fsmonitor")));
    EXPECT_FALSE(fs::exists(marker("hook")));
    EXPECT_FALSE(fs::exists(repo.path() / ".git" / "index.lock"));
    struct stat after;
    ASSERT_EQ(::stat(index.c_str(), &after), 0);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

    // The same repository under a plain git does run them: the check above means something.
    git(repo.path(), {"status", "--porcelain"});
    EXPECT_TRUE(fs::exists(marker("fsmonitor")));
}

TEST(ContextGit, AFakeGitShowsEachQueryOnItsOwn) {
    TempDir dir, work;
    auto calls = dir.path() / "calls";
    auto make_git = [&](const std::string& name, const std::string& body) {
        auto path = dir.path() / name;
        // clang-format off
        write_file(path,
                   "#!/bin/sh\necho \"$GIT_OPTIONAL_LOCKS $*\" >> '" + calls.string() + "'\n"
                   "for a in \"$@\"; do case $a in rev-parse|status|log) q=$a; break;; esac; done\n" +
                       body,
                   true);
        // clang-format on
        return path.string();
    };
    struct Case {
        const char* name;
        const char* body;
        std::optional<std::string> json;
        // Long enough for a loaded machine, except where the case waits out a hung query.
        std::chrono::milliseconds timeout = 10s;
    } cases[] = {
        {"ok", "case $q in rev-parse) printf ' dev\\n';; status) printf '';; log) printf 'msg\\n\\n';; esac",
         R"({"branch":"dev","last_commit":"msg","has_changes":false})"},
        {"bad-utf8", "case $q in rev-parse) printf 'b\\377\\n';; status) echo ' M x'; exit 128;; log) exit 1;; esac",
         "{\"branch\":\"b\xEF\xBF\xBD\",\"last_commit\":null,\"has_changes\":true}"},
        {"branch-fails", "exit 128", std::nullopt},
        {"branch-killed", "kill -KILL $$", std::nullopt},
        {"branch-hangs", "exec sleep 30", std::nullopt, 2s},
        {"log-hangs", "case $q in rev-parse) echo main;; status) ;; log) exec sleep 30;; esac",
         R"({"branch":"main","last_commit":null,"has_changes":false})", 2s},
        {"status-hangs", "case $q in rev-parse) echo main;; status) echo ' M x'; exec sleep 30;; log) echo m;; esac",
         R"({"branch":"main","last_commit":"m","has_changes":false})", 2s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(calls);
        GitProbe probe{make_git(c.name, c.body), c.timeout};
        auto start = std::chrono::steady_clock::now();
        auto context = qm::context::get_git_context(work.path(), probe);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        ASSERT_EQ(context.has_value(), c.json.has_value());
        if (context) {
            EXPECT_EQ(qm::context::to_json(*context).dump(), *c.json);
        }
    }

    // The queries, in order, with the safe options and without optional locks.
    fs::remove(calls);
    ASSERT_TRUE(qm::context::get_git_context(work.path(), {make_git("ok", "case $q in rev-parse) echo m;; esac"), 5s}));
    std::ifstream lines(calls);
    std::string line;
    std::vector<std::string> seen;
    while (std::getline(lines, line)) seen.push_back(line);
    const std::string safe = "0 -c core.fsmonitor=false -c core.hooksPath=/dev/null -c log.showSignature=false ";
    EXPECT_EQ(seen, (std::vector<std::string>{safe + "rev-parse --abbrev-ref HEAD",
                                              safe + "status --porcelain", safe + "log -1 --pretty=%B"}));

    // A missing folder starts no process at all.
    fs::remove(calls);
    EXPECT_FALSE(qm::context::get_git_context((work.path() / "gone").string(), {make_git("ok", ""), 5s}));
    EXPECT_FALSE(fs::exists(calls));
    // A git that cannot be started gives no context.
    EXPECT_FALSE(qm::context::get_git_context(work.path(), {(dir.path() / "no-git").string(), 5s}));
}

TEST(ContextSystem, TakesTheFileFromTheTitle) {
    struct Case {
        const char* title;
        std::optional<std::string> file;
    } cases[] = {
        {"report.txt - notes - Editor", "report.txt"},
        {"Terminal", std::nullopt},
        {" - starts with the separator", ""},
        {"   - only space before", ""},
        {"  main.cpp  - Code", "main.cpp"},
        {"no-spaces-here", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        auto context = qm::context::system_context_from(ForegroundWindow{"App", c.title});
        EXPECT_EQ(context.app, "App");
        EXPECT_EQ(context.title, c.title);
        EXPECT_EQ(context.file, c.file);
        EXPECT_FALSE(context.language);
    }
    auto failed = qm::context::system_context_from(qm::fail("no X11 display"));
    EXPECT_EQ(qm::context::to_json(failed).dump(),
              R"({"app":null,"title":null,"file":null,"language":null})");
    EXPECT_EQ(qm::context::to_json(qm::context::system_context_from(ForegroundWindow{"a", "f - t"})).dump(),
              R"({"app":"a","title":"f - t","file":"f","language":null})");
}

namespace {

using Xvfb = qm::fakes::Xvfb;

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    xcb_atom_t value = reply->atom;
    std::free(reply);
    return value;
}

void set_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t name, xcb_atom_t type, uint8_t format,
                  const void* data, uint32_t units) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, name, type, format, units, data);
}

void sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

}  // namespace

TEST(ContextSystem, ReadsTheActiveWindowOfAnX11Display) {
    Xvfb xvfb("320x240x24");
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    xcb_connection_t* c = xcb_connect(xvfb.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t root = screen->root;

    // No window manager yet: no foreground window.
    EXPECT_FALSE(qm::context::x11_foreground_window(xvfb.display().c_str()));

    xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, 0, 0, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    const char wm_class[] = "qm-instance\0QmEditor\0";
    set_property(c, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, wm_class, sizeof wm_class - 1);
    std::string utf8_title = "r\xC3\xA9sum\xC3\xA9.md - notes - Editor";
    set_property(c, window, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), 8, utf8_title.data(),
                 utf8_title.size());
    const char latin1_title[] = "caf\xE9 - Legacy";
    set_property(c, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, latin1_title, sizeof latin1_title - 1);
    xcb_atom_t active = atom(c, "_NET_ACTIVE_WINDOW");
    set_property(c, root, active, XCB_ATOM_WINDOW, 32, &window, 1);
    sync(c);

    auto found = qm::context::x11_foreground_window(xvfb.display().c_str());
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->app, "QmEditor");
    EXPECT_EQ(found->title, utf8_title);

    // Through the session's own $DISPLAY, as the capture cycle asks.
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    auto context = qm::context::get_system_context();
    // clang-format off
    EXPECT_EQ(qm::context::to_json(context).dump(),
              "{\"app\":\"QmEditor\",\"title\":\"" + utf8_title + "\",\"file\":\"r\xC3\xA9sum\xC3\xA9.md\","
              "\"language\":null}");
    // clang-format on

    // Without _NET_WM_NAME the Latin-1 WM_NAME serves; an id stored as CARDINAL (xprop) works.
    xcb_delete_property(c, window, atom(c, "_NET_WM_NAME"));
    set_property(c, root, active, XCB_ATOM_CARDINAL, 32, &window, 1);
    sync(c);
    found = qm::context::x11_foreground_window(nullptr);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->title, "caf\xC3\xA9 - Legacy");

    // A window without any title or class still counts, with empty texts.
    xcb_window_t bare = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, bare, root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    set_property(c, root, active, XCB_ATOM_WINDOW, 32, &bare, 1);
    sync(c);
    context = qm::context::get_system_context();
    EXPECT_EQ(context.app, "");
    EXPECT_EQ(context.title, "");
    EXPECT_FALSE(context.file);

    // An active window that no longer exists, or none at all: every field absent.
    xcb_destroy_window(c, bare);
    sync(c);
    EXPECT_FALSE(qm::context::get_system_context().app);
    xcb_window_t none = XCB_WINDOW_NONE;
    set_property(c, root, active, XCB_ATOM_WINDOW, 32, &none, 1);
    sync(c);
    EXPECT_FALSE(qm::context::get_system_context().title);
    xcb_disconnect(c);

    // Without a display connection all four fields are absent.
    ::unsetenv("DISPLAY");
    EXPECT_EQ(qm::context::to_json(qm::context::get_system_context()).dump(),
              R"({"app":null,"title":null,"file":null,"language":null})");
    ::setenv("DISPLAY", ":qm-no-such-display", 1);
    EXPECT_FALSE(qm::context::get_system_context().app);
    ::unsetenv("DISPLAY");
}
