#include "process/launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

namespace qm::process::detail {
namespace {

struct Launcher {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::packaged_task<void()>> jobs;
};

[[noreturn]] void serve(Launcher& launcher) {
    // No handler of ours ever runs here, so a forked child starts with every signal
    // blocked until it has put the default dispositions back.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
        std::packaged_task<void()> job;
        {
            std::unique_lock lock(launcher.mutex);
            launcher.wake.wait(lock, [&] { return !launcher.jobs.empty(); });
            job = std::move(launcher.jobs.front());
            launcher.jobs.pop_front();
        }
        job();
    }
}

Launcher& launcher() {
    // Never destroyed, and its thread never ends: both outlive every static.
    static Launcher* instance = [] {
        auto* created = new Launcher;
        std::thread([created] { serve(*created); }).detach();
        return created;
    }();
    return *instance;
}

// Runs job on the launcher thread and waits for it.
void run_on_launcher(const std::function<void()>& job) {
    std::packaged_task<void()> task([&job] { job(); });
    auto done = task.get_future();
    Launcher& l = launcher();
    {
        std::lock_guard lock(l.mutex);
        l.jobs.push_back(std::move(task));
    }
    l.wake.notify_one();
    done.get();
}

[[noreturn]] void report_and_exit(int report, int error) {
    ssize_t ignored = ::write(report, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

// Closes fds first..last; without close_range (kernels before 5.9) one by one up to
// the highest our limit allows.
void close_between(int first, int last, int max_fd) {
    if (::close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0) return;
    for (int fd = first; fd <= last && fd < max_fd; ++fd) ::close(fd);
}

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(const ExecPlan& plan, pid_t parent, int report, int max_fd) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(report, errno);
    // We may have died before the line above: then nothing would end the child.
    if (::getppid() != parent) _exit(127);
    if (plan.new_process_group && ::setpgid(0, 0) != 0) report_and_exit(report, errno);
    for (int target = 0; target < 3; ++target) {
        int source = plan.stdio[target];
        if (source < 0) continue;
        if (source == target) {
            int flags = ::fcntl(target, F_GETFD);
            if (flags >= 0) ::fcntl(target, F_SETFD, flags & ~FD_CLOEXEC);
        } else if (::dup2(source, target) < 0) {
            report_and_exit(report, errno);
        }
    }
    if (plan.working_dir && ::chdir(plan.working_dir) != 0) report_and_exit(report, errno);

    // Default handlers (we may ignore SIGPIPE, which would otherwise carry over).
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
    }
    // Descriptors of other threads that lack close-on-exec must not reach the program;
    // the report pipe closes itself at the exec.
    if (report > 3) close_between(3, report - 1, max_fd);
    close_between(report + 1, INT_MAX, max_fd);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // As execvp searches: a denied candidate is remembered, a missing one skipped.
    int error = ENOENT;
    bool denied = false;
    for (char* const* path = plan.candidates; *path; ++path) {
        ::execve(*path, plan.argv, plan.envp);
        error = errno;
        if (error == EACCES) denied = true;
        else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV && error != ETIMEDOUT)
            break;
    }
    report_and_exit(report, denied ? EACCES : error);
}

}  // namespace

Result<pid_t> spawn_ending_with_us(const ExecPlan& plan) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::strerror(errno));
    int report_read = fds[0], report_write = fds[1];
    rlimit limit{};
    int max_fd = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                     ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                     : 1024;
    const pid_t parent = ::getpid();

    Result<pid_t> result = fail("not started");
    bool write_end_open = true;
    try {
        run_on_launcher([&] {
            pid_t pid = ::fork();
            if (pid == 0) exec_child(plan, parent, report_write, max_fd);
            int fork_error = errno;
            ::close(report_write);
            write_end_open = false;
            if (pid < 0) {
                result = fail(std::strerror(fork_error));
                return;
            }
            // Closed by a successful exec: nothing to read. Else the child's errno.
            int child_error = 0;
            ssize_t got;
            do got = ::read(report_read, &child_error, sizeof child_error);
            while (got < 0 && errno == EINTR);
            if (got != static_cast<ssize_t>(sizeof child_error)) {
                result = pid;
                return;
            }
            int status;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            result = fail(std::strerror(child_error));
        });
    } catch (const std::system_error& e) {
        if (write_end_open) ::close(report_write);  // the launcher could not be started
        result = fail(e.what());
    }
    ::close(report_read);
    return result;
}

}  // namespace qm::process::detail
