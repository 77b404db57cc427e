#include "process/process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "process/proc_info.hpp"
#include "support/files.hpp"
#include "support/process_state.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::process::Command;
using qm::process::Stdio;

namespace {

Command sh(const std::string& script, bool end_with_parent = false) {
    Command command;
    command.program = "/bin/sh";
    command.args = {"-c", script};
    command.end_with_parent = end_with_parent;
    return command;
}

// Both ways of starting a child: posix_spawn, and fork on the launcher thread for a
// child that ends with us. Each must behave the same.
constexpr bool kEndWithParent[] = {false, true};

using qm::testing::process_state;
using qm::testing::slurp;
using qm::testing::TempDir;

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        char state = process_state(pid);
        if (state == 0) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

bool gone_or_zombie_within(pid_t pid, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        char state = process_state(pid);
        if (state == 0 || state == 'Z') return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
}

}  // namespace

TEST(ProcessRun, ReportsExitCodesAndSignals) {
    struct Case {
        const char* script;
        std::optional<int> code;
        std::optional<int> signal;
    } cases[] = {
        {"exit 0", 0, std::nullopt},
        {"exit 1", 1, std::nullopt},
        {"exit 42", 42, std::nullopt},
        {"kill -KILL $$", std::nullopt, SIGKILL},
        {"kill -TERM $$", std::nullopt, SIGTERM},
    };
    for (bool tied : kEndWithParent)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.script) + (tied ? ", ending with us" : ""));
            auto done = qm::process::run(sh(c.script, tied), 10s);
            ASSERT_TRUE(done) << done.error();
            EXPECT_EQ(done->status.code, c.code);
            EXPECT_EQ(done->status.signal, c.signal);
            EXPECT_EQ(done->status.success(), c.code == 0);
            EXPECT_FALSE(done->timed_out);
        }
}

TEST(ProcessRun, CollectsOutputOfBothStreamsWithoutDeadlock) {
    // Far more than a pipe buffer on each stream at once.
    auto command = sh("head -c 300000 /dev/zero | tr '\\0' o; head -c 300000 /dev/zero | tr '\\0' e >&2;"
                      " echo; echo tail");
    command.err = Stdio::pipe();
    auto done = qm::process::run(command, 20s);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->out.size(), 300000u + 1 + 5);
    EXPECT_EQ(done->out.substr(done->out.size() - 5), "tail\n");
    EXPECT_EQ(done->err, std::string(300000, 'e'));
    EXPECT_TRUE(done->status.success());
}

TEST(ProcessRun, KillsTheWholeGroupAtTheTimeOut) {
    for (bool tied : kEndWithParent) {
        SCOPED_TRACE(tied ? "ending with us" : "spawned");
        // The background sleep holds the output pipe open: the time-out must still win,
        // and it must take the grandchild down too.
        auto start = std::chrono::steady_clock::now();
        auto done = qm::process::run(sh("sleep 30 & echo $!; wait", tied), 300ms);
        auto elapsed = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(done) << done.error();
        EXPECT_TRUE(done->timed_out);
        EXPECT_EQ(done->status.signal, SIGKILL);
        EXPECT_LT(elapsed, 5s);
        pid_t grandchild = std::stoi(done->out);
        // Orphaned, it is reaped by init (or stays a zombie there): never left running.
        auto until = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < until) {
            char state = process_state(grandchild);
            if (state == 0 || state == 'Z') break;
            std::this_thread::sleep_for(10ms);
        }
        char state = process_state(grandchild);
        EXPECT_TRUE(state == 0 || state == 'Z') << state;
    }
}

TEST(ProcessRun, TimesOutAChildThatClosedItsOutputButRuns) {
    auto done = qm::process::run(sh("exec >&-; sleep 30"), 200ms);
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(done->timed_out);
}

TEST(ProcessRun, PassesWorkingFolderEnvironmentAndEmptyStdin) {
    for (bool tied : kEndWithParent) {
        SCOPED_TRACE(tied ? "ending with us" : "spawned");
        TempDir dir;
        auto command = sh("pwd; echo \"$QM_EXTRA/$HOME_OVERRIDE\"; cat; echo end", tied);
        command.working_dir = dir.path();
        command.env = {{"QM_EXTRA", "yes"}, {"HOME_OVERRIDE", "x"}};
        auto done = qm::process::run(command, 10s);
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(done->out, fs::canonical(dir.path()).string() + "\nyes/x\nend\n");

        // An extra variable replaces the caller's value instead of doubling it.
        ::setenv("QM_PROCESS_TEST_VAR", "old", 1);
        auto replaced = sh("env | grep -c '^QM_PROCESS_TEST_VAR='; echo $QM_PROCESS_TEST_VAR", tied);
        replaced.env = {{"QM_PROCESS_TEST_VAR", "new"}};
        auto r = qm::process::run(replaced, 10s);
        ::unsetenv("QM_PROCESS_TEST_VAR");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->out, "1\nnew\n");
    }
}

TEST(ProcessSpawn, FailsWithTheSystemErrorText) {
    for (bool tied : kEndWithParent) {
        SCOPED_TRACE(tied ? "ending with us" : "spawned");
        Command missing;
        missing.program = "qm-no-such-program-anywhere";
        missing.end_with_parent = tied;
        auto r = qm::process::spawn(missing);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "No such file or directory");

        auto bad_dir = sh("true", tied);
        bad_dir.working_dir = "/nonexistent/qm-folder";
        auto d = qm::process::run(bad_dir, 10s);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error(), "No such file or directory");

        TempDir dir;
        auto script = dir.path() / "not-executable";
        std::ofstream(script) << "#!/bin/sh\n";
        Command denied;
        denied.program = script;
        denied.end_with_parent = tied;
        auto p = qm::process::spawn(denied);
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error(), "Permission denied");

        // Found on PATH past a folder where the name is not executable, as execvp finds it.
        fs::create_directories(dir.path() / "bin");
        std::ofstream(dir.path() / "qm-path-probe") << "#!/bin/sh\n";
        std::ofstream(dir.path() / "bin" / "qm-path-probe") << "#!/bin/sh\necho found\n";
        fs::permissions(dir.path() / "bin" / "qm-path-probe", fs::perms::owner_all);
        qm::testing::ScopedEnv path("PATH", dir.str() + ":" + (dir.path() / "bin").string() + ":/usr/bin:/bin");
        Command on_path;
        on_path.program = "qm-path-probe";
        on_path.end_with_parent = tied;
        auto found = qm::process::run(on_path, 10s);
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(found->out, "found\n");
    }
}

TEST(ProcessSpawn, LeaksNoDescriptorIntoTheChild) {
    for (bool tied : kEndWithParent) {
        SCOPED_TRACE(tied ? "ending with us" : "spawned");
        int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
        ASSERT_GE(leaky, 3);
        auto done = qm::process::run(sh("ls /proc/$$/fd", tied), 10s);
        ::close(leaky);
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(done->out, "0\n1\n2\n");
    }
}

TEST(ProcessSpawn, TheChildStartsWithDefaultSignalHandlingAndNothingBlocked) {
    // Ignored here, blocked on the launcher thread: neither may carry over.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    for (bool tied : kEndWithParent) {
        SCOPED_TRACE(tied ? "ending with us" : "spawned");
        Command command;
        command.program = "grep";
        command.args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"};
        command.end_with_parent = tied;
        auto done = qm::process::run(command, 10s);
        ASSERT_TRUE(done) << done.error();
        std::istringstream lines(done->out);
        std::string blocked, ignored;
        ASSERT_TRUE(lines >> blocked >> blocked >> ignored >> ignored) << done->out;
        EXPECT_EQ(blocked, "0000000000000000");
        // glibc's posix_spawn leaves its own two internal signals (32, 33) ignored;
        // of the signals a program handles (1 to 31) none may be.
        EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x7fffffffULL, 0u) << ignored;
    }
    ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(ProcessEndWithParent, TheChildEndsWhenTheProgramIsKilledNotWhenItsStarterThreadEnds) {
    // The helper starts "sleep 600" from a thread that has ended by the time it prints
    // the sleep's pid; then it is killed as kill -9 would.
    Command helper;
    helper.program = QM_END_WITH_PARENT_HELPER;
    helper.out = Stdio::pipe();
    auto program = qm::process::spawn(helper);
    ASSERT_TRUE(program) << program.error();
    qm::process::LineReader reader(program->stdout_pipe().get());
    auto line = reader.next();
    ASSERT_TRUE(line && *line) << "the helper printed no pid";
    const pid_t sleeper = std::stoi(**line);

    char state = process_state(sleeper);
    EXPECT_TRUE(state != 0 && state != 'Z') << "ended with the thread that started it: " << state;

    ASSERT_TRUE(program->kill());
    ASSERT_TRUE(program->wait());
    // Reparented, it is reaped by init (or stays a zombie there): never left running.
    EXPECT_TRUE(gone_or_zombie_within(sleeper, 10s)) << process_state(sleeper);
    if (process_state(sleeper) != 0 && process_state(sleeper) != 'Z') ::kill(sleeper, SIGKILL);
}

TEST(ProcessChild, BothStreamsIntoOneFile) {
    TempDir dir;
    auto path = (dir.path() / "both.log").string();
    std::ofstream(path) << "old content that must go\n";
    auto file = qm::process::open_output_file(path);
    ASSERT_TRUE(file) << file.error();
    auto command = sh("echo out; echo err >&2");
    command.out = Stdio::to_fd(file->get());
    command.err = Stdio::to_fd(file->get());
    auto child = qm::process::spawn(command);
    file->reset();
    ASSERT_TRUE(child) << child.error();
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    EXPECT_EQ(slurp(path), "out\nerr\n");

    auto unopenable = qm::process::open_output_file((dir.path() / "no" / "such.log").string());
    ASSERT_FALSE(unopenable);
    EXPECT_EQ(unopenable.error(), "No such file or directory");
}

TEST(ProcessChild, TryWaitKillAndReapLeaveNoZombie) {
    auto command = sh("exec sleep 30");
    command.out = Stdio::null();
    auto child = qm::process::spawn(command);
    ASSERT_TRUE(child) << child.error();
    pid_t pid = child->pid();
    auto running = child->try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->has_value());

    ASSERT_TRUE(child->kill());
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_EQ(process_state(pid), 0);  // reaped, not a zombie
    // Asking again answers the same status and signals nothing.
    auto again = child->try_wait();
    ASSERT_TRUE(again && again->has_value());
    EXPECT_EQ((*again)->signal, SIGKILL);
    EXPECT_TRUE(child->kill());
}

TEST(ProcessChild, TryWaitSeesAnExitWithoutBlocking) {
    auto child = qm::process::spawn(sh("exit 7"));
    ASSERT_TRUE(child);
    std::optional<qm::process::ExitStatus> status;
    for (int i = 0; i < 500 && !status; ++i) {
        auto r = child->try_wait();
        ASSERT_TRUE(r);
        status = *r;
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 7);
    EXPECT_EQ(process_state(child->pid()), 0);
}

TEST(ProcessChild, DroppedOrDetachedChildrenAreReaped) {
    pid_t dropped_pid, detached_pid;
    {
        auto dropped = qm::process::spawn(sh("sleep 0.2"));
        ASSERT_TRUE(dropped);
        dropped_pid = dropped->pid();
        auto detached = qm::process::spawn(sh("exit 3"));
        ASSERT_TRUE(detached);
        detached_pid = detached->pid();
        detached->detach();
    }
    EXPECT_TRUE(gone_within(dropped_pid, 5s));
    EXPECT_TRUE(gone_within(detached_pid, 5s));
}

TEST(ProcessLineReader, SplitsLinesLikeTheRuntimeWritesThem) {
    std::string long_line(20000, 'x');
    auto command = sh("printf 'one\\r\\ntwo\\n\\nthree\\r\\r\\n" + long_line + "\\nlast\\r'");
    command.out = Stdio::pipe();
    auto child = qm::process::spawn(command);
    ASSERT_TRUE(child);
    qm::process::LineReader reader(child->stdout_pipe().get());
    std::vector<std::string> lines;
    for (;;) {
        auto line = reader.next();
        ASSERT_TRUE(line) << line.error();
        if (!*line) break;
        lines.push_back(**line);
    }
    std::vector<std::string> expected = {"one", "two", "", "three\r", long_line, "last\r"};
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(child->wait()->success());
}

TEST(ProcessInfo, TellsStateStartTimeAndUser) {
    auto self = qm::process::process_info(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->uid, ::getuid());
    EXPECT_GT(self->start_time, 0u);
    EXPECT_EQ(qm::process::process_info(::getpid())->start_time, self->start_time) << "fixed at fork";

    auto child = qm::process::spawn(sh("exit 0"));
    ASSERT_TRUE(child);
    const pid_t pid = child->pid();
    ASSERT_TRUE(gone_or_zombie_within(pid, 10s));
    auto zombie = qm::process::process_info(pid);
    ASSERT_TRUE(zombie);
    EXPECT_EQ(zombie->state, 'Z');
    EXPECT_GE(zombie->start_time, self->start_time);
    EXPECT_FALSE(qm::process::is_running(pid));
    ASSERT_TRUE(child->wait());
    EXPECT_FALSE(qm::process::process_info(pid));

    const std::string boot = qm::process::boot_id();
    EXPECT_EQ(boot.size(), 36u) << boot;
}

TEST(ProcessInfo, FindsWhoListensWhereALoopbackBindWouldClash) {
    struct Case {
        int family;
        const char* address;
        bool listen;
        bool clashes;
    } cases[] = {
        {AF_INET, "127.0.0.1", true, true},
        {AF_INET, "0.0.0.0", true, true},
        {AF_INET6, "::", true, true},
        {AF_INET6, "::ffff:127.0.0.1", true, true},
        {AF_INET, "127.0.0.2", true, false},
        {AF_INET6, "::1", true, false},
        {AF_INET, "127.0.0.1", false, false},  // bound, not listening
    };
    std::string comm = slurp("/proc/self/comm");
    comm.pop_back();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + (c.listen ? " listening" : " bound"));
        qm::process::UniqueFd fd(::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid() && errno == EAFNOSUPPORT) continue;  // a machine without IPv6
        ASSERT_TRUE(fd.valid());
        int port = 0;
        if (c.family == AF_INET) {
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            ASSERT_EQ(::inet_pton(AF_INET, c.address, &addr.sin_addr), 1);
            ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
            socklen_t len = sizeof addr;
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
            port = ntohs(addr.sin_port);
        } else {
            int only_v6 = 0;
            ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only_v6, sizeof only_v6);
            sockaddr_in6 addr{};
            addr.sin6_family = AF_INET6;
            ASSERT_EQ(::inet_pton(AF_INET6, c.address, &addr.sin6_addr), 1);
            ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
            socklen_t len = sizeof addr;
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
            port = ntohs(addr.sin6_port);
        }
        if (c.listen) {
            ASSERT_EQ(::listen(fd.get(), 1), 0);
        }
        auto holder = qm::process::loopback_listener(port);
        ASSERT_EQ(holder.has_value(), c.clashes);
        if (holder) {
            EXPECT_EQ(holder->pid, ::getpid());
            EXPECT_EQ(holder->name, comm);
        }
    }
}
