// Child processes: start a program (never through a shell), ask how it ended,
// kill it, reap it, or run it to its end with a time-out and collect its output.
// Every descriptor this module opens is close-on-exec, and a child is started with
// only its three standard streams, so no handle of ours leaks into it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace qm::process {

// An owned file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Opens (creating or emptying) a file for a child's output, mode 0666 less the umask.
Result<UniqueFd> open_output_file(const std::string& path);

// Where one standard stream of the child goes.
struct Stdio {
    enum class Kind {
        Inherit,
        Null,
        Pipe,
        Fd,
    };
    Kind kind = Kind::Inherit;
    int fd = -1;  // Kind::Fd: borrowed; the caller keeps it open until spawn returns

    static Stdio inherit() { return {}; }
    static Stdio null() { return {Kind::Null, -1}; }
    static Stdio pipe() { return {Kind::Pipe, -1}; }
    static Stdio to_fd(int fd) { return {Kind::Fd, fd}; }
};

struct Command {
    std::string program;  // looked up on PATH when it holds no '/'
    std::vector<std::string> args;
    std::string working_dir;  // empty: the caller's
    // Added to (or replacing in) the caller's environment for this child only.
    std::vector<std::pair<std::string, std::string>> env;
    Stdio in = Stdio::null();
    Stdio out = Stdio::inherit();
    Stdio err = Stdio::inherit();
    // Own process group, so a time-out can kill whatever the child started too.
    bool new_process_group = false;
    // The child gets SIGKILL when this program ends, however it ends (return from
    // main, a signal, a crash, kill -9), so it can never outlive us.
    bool end_with_parent = false;
};

// How a child ended: an exit code or the signal that ended it.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;

    bool success() const { return code && *code == 0; }
    static ExitStatus from_wait_status(int status);
};

class Child {
public:
    Child() = default;
    ~Child();
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool reaped() const { return status_.has_value(); }

    // Parent ends of the pipes asked for with Stdio::pipe(); invalid otherwise.
    UniqueFd& stdin_pipe() { return in_; }
    UniqueFd& stdout_pipe() { return out_; }
    UniqueFd& stderr_pipe() { return err_; }

    // Without blocking: the status when the child has ended (and is now reaped),
    // nothing while it runs.
    Result<std::optional<ExitStatus>> try_wait();
    // Blocks until the child ends and reaps it.
    Result<ExitStatus> wait();
    // SIGKILL to the child (to its group when it has its own). A reaped child is
    // never signalled, so a recycled process id cannot be hit.
    Result<void> kill();

    // Gives up the handle without leaving a zombie: a background thread reaps the
    // child whenever it ends. The pipes are closed.
    void detach();

private:
    friend Result<Child> spawn(const Command& command);

    pid_t pid_ = -1;
    bool own_group_ = false;
    std::optional<ExitStatus> status_;
    UniqueFd in_, out_, err_;
};

// Starts the command. The error text is the operating system's ("No such file or
// directory"), whether the fault was in finding, entering the folder or executing.
Result<Child> spawn(const Command& command);

struct Completed {
    ExitStatus status;
    std::string out;         // everything the child wrote to stdout (when piped)
    std::string err;         // everything the child wrote to stderr (when piped)
    bool timed_out = false;  // killed at the deadline; status is then the kill's
};

// Runs the command to its end, reading the piped streams as it goes. At the
// time-out the child's process group is killed and reaped. stdout is piped by
// default; set command.err to Stdio::pipe() to collect stderr too.
Result<Completed> run(Command command, std::optional<std::chrono::milliseconds> timeout);

// Reads a pipe line by line through a buffer of 8192 bytes. A line ends at "\n",
// which is removed with a "\r" right before it; a last line without "\n" counts
// (as it is).
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    // The next line; nothing at the end of the stream; an error text on a read fault.
    Result<std::optional<std::string>> next();

private:
    int fd_;
    std::string buffer_;
    size_t start_ = 0;
    bool eof_ = false;
};

// strerror text of an errno value.
std::string os_error_text(int error);

}  // namespace qm::process
