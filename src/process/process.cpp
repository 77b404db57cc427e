#include "process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "process/launcher.hpp"

extern char** environ;

namespace qm::process {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::string os_error_text(int error) { return std::strerror(error); }

Result<UniqueFd> open_output_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_error_text(errno));
    return UniqueFd(fd);
}

ExitStatus ExitStatus::from_wait_status(int status) {
    ExitStatus result;
    if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

namespace {

// RAII for the spawn attribute and file-action objects.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

struct Pipe {
    UniqueFd read, write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// What becomes the child's standard streams: `source[i]` is dup'ed onto fd i (-1:
// inherited). `owned` keeps the child's ends of pipes and /dev/null open until the
// spawn is done; the parent ends of pipes go to the Child.
struct ChildStreams {
    int source[3] = {-1, -1, -1};
    UniqueFd owned[3];
};

Result<void> plan_stream(const Stdio& stdio, int target, UniqueFd& parent_end, ChildStreams& streams) {
    switch (stdio.kind) {
        case Stdio::Kind::Inherit:
            return {};
        case Stdio::Kind::Null: {
            int fd = ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            if (fd < 0) return fail(os_error_text(errno));
            streams.owned[target].reset(fd);
            streams.source[target] = fd;
            return {};
        }
        case Stdio::Kind::Fd:
            streams.source[target] = stdio.fd;
            return {};
        case Stdio::Kind::Pipe: {
            auto pipe = make_pipe();
            if (!pipe) return fail(pipe.error());
            if (target == 0) {
                streams.owned[target] = std::move(pipe->read);
                parent_end = std::move(pipe->write);
            } else {
                streams.owned[target] = std::move(pipe->write);
                parent_end = std::move(pipe->read);
            }
            streams.source[target] = streams.owned[target].get();
            return {};
        }
    }
    return {};
}

std::vector<std::string> merged_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        bool replaced = std::any_of(extra.begin(), extra.end(), [&](const auto& kv) {
            return text.size() > kv.first.size() && text.substr(0, kv.first.size()) == kv.first &&
                   text[kv.first.size()] == '=';
        });
        if (!replaced) entries.emplace_back(text);
    }
    for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
    return entries;
}

// Where execvp would look for the program: itself when it names a path, else each
// folder of PATH in turn (an empty entry is the working folder).
std::vector<std::string> program_candidates(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    const char* path = std::getenv("PATH");
    std::string_view folders = path ? path : "/bin:/usr/bin";
    std::vector<std::string> candidates;
    for (;;) {
        auto colon = folders.find(':');
        std::string_view folder = folders.substr(0, colon);
        candidates.push_back(folder.empty() ? program : std::string(folder) + "/" + program);
        if (colon == std::string_view::npos) break;
        folders.remove_prefix(colon + 1);
    }
    return candidates;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

Result<pid_t> spawn_posix(const Command& command, const ChildStreams& streams, char* const* argv,
                          char* const* env) {
    SpawnSetup setup;
    for (int target = 0; target < 3; ++target) {
        if (streams.source[target] >= 0)
            posix_spawn_file_actions_adddup2(&setup.actions, streams.source[target], target);
    }
    // Descriptors of other threads that lack close-on-exec must not reach the child.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    if (!command.working_dir.empty())
        posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_dir.c_str());

    // The child starts with no blocked signals and default handlers (we may ignore
    // SIGPIPE, which would otherwise carry over).
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (command.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&setup.attr, 0);
    }
    posix_spawnattr_setflags(&setup.attr, flags);

    pid_t pid = -1;
    int error = posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv, env);
    if (error != 0) return fail(os_error_text(error));
    return pid;
}

}  // namespace

Result<Child> spawn(const Command& command) {
    Child child;
    ChildStreams streams;
    if (auto r = plan_stream(command.in, 0, child.in_, streams); !r) return fail(r.error());
    if (auto r = plan_stream(command.out, 1, child.out_, streams); !r) return fail(r.error());
    if (auto r = plan_stream(command.err, 2, child.err_, streams); !r) return fail(r.error());

    std::vector<std::string> arg_texts{command.program};
    arg_texts.insert(arg_texts.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv = pointers(arg_texts);

    std::vector<std::string> env_entries;
    std::vector<char*> envp;
    char** env = environ;
    if (!command.env.empty()) {
        env_entries = merged_environment(command.env);
        envp = pointers(env_entries);
        env = envp.data();
    }

    Result<pid_t> pid;
    if (command.end_with_parent) {
        std::vector<std::string> candidate_texts = program_candidates(command.program);
        std::vector<char*> candidates = pointers(candidate_texts);
        detail::ExecPlan plan{candidates.data(),
                              argv.data(),
                              env,
                              {streams.source[0], streams.source[1], streams.source[2]},
                              command.working_dir.empty() ? nullptr : command.working_dir.c_str(),
                              command.new_process_group};
        pid = detail::spawn_ending_with_us(plan);
    } else {
        pid = spawn_posix(command, streams, argv.data(), env);
    }
    if (!pid) return fail(pid.error());
    child.pid_ = *pid;
    child.own_group_ = command.new_process_group;
    return child;
}

Child::~Child() {
    if (pid_ > 0 && !status_) detach();
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      status_(std::exchange(other.status_, std::nullopt)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        if (pid_ > 0 && !status_) detach();
        pid_ = std::exchange(other.pid_, -1);
        own_group_ = other.own_group_;
        status_ = std::exchange(other.status_, std::nullopt);
        in_ = std::move(other.in_);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
    }
    return *this;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    if (status_) return status_;
    if (pid_ <= 0) return fail("no child process");
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r < 0) return fail(os_error_text(errno));
    if (r == 0) return std::optional<ExitStatus>{};
    status_ = ExitStatus::from_wait_status(status);
    return status_;
}

Result<ExitStatus> Child::wait() {
    if (status_) return *status_;
    if (pid_ <= 0) return fail("no child process");
    in_.reset();  // a child reading its stdin to the end must see it close
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0) return fail(os_error_text(errno));
    status_ = ExitStatus::from_wait_status(status);
    return *status_;
}

Result<void> Child::kill() {
    if (status_) return {};
    if (pid_ <= 0) return fail("no child process");
    // The child may have ended without being reaped: its id is still ours, so this
    // is safe; the signal then simply has no effect.
    if (::kill(own_group_ ? -pid_ : pid_, SIGKILL) != 0) return fail(os_error_text(errno));
    return {};
}

void Child::detach() {
    in_.reset();
    out_.reset();
    err_.reset();
    if (pid_ > 0 && !status_) {
        pid_t pid = pid_;
        std::thread([pid] {
            int status;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
    pid_ = -1;
    status_.reset();
}

Result<Completed> run(Command command, std::optional<std::chrono::milliseconds> timeout) {
    using Clock = std::chrono::steady_clock;
    if (command.out.kind == Stdio::Kind::Inherit) command.out = Stdio::pipe();
    if (timeout) command.new_process_group = true;
    auto spawned = spawn(command);
    if (!spawned) return fail(spawned.error());
    Child& child = *spawned;
    Completed done;
    const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();

    auto remaining_ms = [&]() -> int {
        if (!timeout) return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    };

    struct Stream {
        UniqueFd* fd;
        std::string* sink;
    };
    std::vector<Stream> streams;
    if (child.stdout_pipe().valid()) streams.push_back({&child.stdout_pipe(), &done.out});
    if (child.stderr_pipe().valid()) streams.push_back({&child.stderr_pipe(), &done.err});
    child.stdin_pipe().reset();

    char buffer[8192];
    bool expired = false;
    while (!streams.empty() && !expired) {
        std::vector<pollfd> fds;
        for (auto& s : streams) fds.push_back({s.fd->get(), POLLIN, 0});
        int wait_ms = remaining_ms();
        int n = ::poll(fds.data(), fds.size(), wait_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            (void)child.kill();
            (void)child.wait();
            return fail(os_error_text(error));
        }
        if (n == 0) {
            expired = true;
            break;
        }
        for (size_t i = fds.size(); i-- > 0;) {
            if (!fds[i].revents) continue;
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                streams[i].sink->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                streams[i].fd->reset();
                streams.erase(streams.begin() + static_cast<long>(i));
            }
        }
    }

    // All output is in; the child may still be running. Wait for it within the time left.
    auto pause = std::chrono::milliseconds(1);
    while (!expired) {
        auto status = timeout ? child.try_wait() : Result<std::optional<ExitStatus>>(child.wait());
        if (!status) return fail(status.error());
        if (*status) {
            done.status = **status;
            return done;
        }
        if (remaining_ms() == 0) break;
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
            pause, std::chrono::milliseconds(std::max(1, remaining_ms()))));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }

    (void)child.kill();
    auto status = child.wait();
    if (!status) return fail(status.error());
    done.status = *status;
    done.timed_out = true;
    return done;
}

Result<std::optional<std::string>> LineReader::next() {
    for (;;) {
        auto newline = buffer_.find('\n', start_);
        if (newline != std::string::npos) {
            std::string line = buffer_.substr(start_, newline - start_);
            start_ = newline + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return std::optional<std::string>(std::move(line));
        }
        if (eof_) {
            if (start_ >= buffer_.size()) return std::optional<std::string>{};
            // Only a line feed takes a carriage return with it.
            std::string line = buffer_.substr(start_);
            start_ = buffer_.size();
            return std::optional<std::string>(std::move(line));
        }
        if (start_ > 0) {
            buffer_.erase(0, start_);
            start_ = 0;
        }
        char chunk[8192];
        ssize_t got = ::read(fd_, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (got == 0) eof_ = true;
        else buffer_.append(chunk, static_cast<size_t>(got));
    }
}

}  // namespace qm::process
