#include "oauth/callback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "process/process.hpp"

namespace qm::oauth {
namespace {

using process::UniqueFd;

constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxBody = 64 * 1024;
constexpr size_t kMaxConnections = 8;
constexpr std::chrono::milliseconds kRequestDeadline{2000};
constexpr std::chrono::milliseconds kWriteDeadline{2000};

using Clock = std::chrono::steady_clock;

long ms_until(Clock::time_point at) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
    return std::max<long>(0, left);
}

// How a start tells the listener it replaces to end, and learns that the port is free.
class Control {
public:
    Control() : stop_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    void request_stop() {
        uint64_t one = 1;
        [[maybe_unused]] auto written = write(stop_.get(), &one, sizeof one);
    }
    int stop_fd() const { return stop_.get(); }
    bool stop_requested() const {
        pollfd p{stop_.get(), POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
    // Waits up to ms for the stop event; true when it came.
    bool wait_for_stop(int ms) const {
        pollfd p{stop_.get(), POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }

    void mark_closed() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        cv_.notify_all();
    }
    void wait_closed(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [this] { return closed_; });
    }

private:
    UniqueFd stop_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool closed_ = false;
};

std::mutex registry_mutex;
std::shared_ptr<Control> current_listener;

UniqueFd bind_loopback() {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));  // accepts never block
    if (!fd.valid()) return {};
    int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(CALLBACK_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    if (listen(fd.get(), 16) != 0) return {};
    return fd;
}

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// What the bytes received so far on one connection amount to.
struct Parsed {
    enum class Kind { Incomplete,
                      Bad,
                      HeadTooLarge,
                      Complete } kind = Kind::Incomplete;
    CallbackRequest request;
};

// One HTTP/1.1 request: request line, headers, and a body of Content-Length bytes.
// The head, with the blank line that ends it, is at most kMaxHead bytes, however
// many reads brought it.
Parsed parse_request(const std::string& buffer) {
    Parsed parsed;
    size_t head_end = buffer.find("\r\n\r\n");
    if (head_end == std::string::npos ? buffer.size() >= kMaxHead : head_end + 4 > kMaxHead) {
        parsed.kind = Parsed::Kind::HeadTooLarge;
        return parsed;
    }
    if (head_end == std::string::npos) return parsed;
    parsed.kind = Parsed::Kind::Bad;
    std::string head = buffer.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return parsed;
    CallbackRequest request{line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1), {}, {}};

    size_t length = 0;
    size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
        size_t end = head.find("\r\n", at);
        if (end == std::string::npos) end = head.size();
        std::string header = head.substr(at, end - at);
        at = end + 2;
        size_t colon = header.find(':');
        if (colon == std::string::npos) continue;
        std::string name = lower(header.substr(0, colon));
        std::string value = header.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        if (name == "content-length") {
            try {
                length = std::stoul(value);
            } catch (...) {
                return parsed;
            }
        } else if (name == "origin") {
            request.origin = value;
        }
    }
    if (length > kMaxBody) return parsed;
    size_t body_at = head_end + 4;
    if (buffer.size() - body_at < length) {
        parsed.kind = Parsed::Kind::Incomplete;
        return parsed;
    }
    request.body = buffer.substr(body_at, length);
    parsed.kind = Parsed::Kind::Complete;
    parsed.request = std::move(request);
    return parsed;
}

void write_answer(int fd, const CallbackAnswer& answer) {
    std::string reason(http_reason_phrase(answer.status));
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason + "\r\n";
    if (!answer.content_type.empty()) out += "Content-Type: " + answer.content_type + "\r\n";
    // Nothing of a sign-in page belongs in a cache, in another site's referrer or in
    // another site's frame. "same-origin" still lets the capture page's own post
    // carry its Origin, which "/token" checks.
    out += "Cache-Control: no-store\r\nReferrer-Policy: same-origin\r\n";
    out += "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n";
    out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += answer.body;
    const auto deadline = Clock::now() + kWriteDeadline;
    size_t sent = 0;
    while (sent < out.size()) {
        ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A browser that reads nothing does not get to hold the listener either.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Clock::now() < deadline) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, static_cast<int>(ms_until(deadline)));
            continue;
        }
        return;  // the browser went away: nothing to report
    }
}

// The answer to a request that did not arrive in full within its deadline.
const CallbackAnswer kTimedOut{408, "text/plain; charset=UTF-8", "", false};
// The answer to a request whose head is over its bound.
const CallbackAnswer kHeadTooLarge{431, "text/plain; charset=UTF-8", "", false};

// A connection whose request is still arriving.
struct Connection {
    UniqueFd fd;
    std::string buffer;
    Clock::time_point deadline;
};

// Reads what has arrived without waiting; false at the end of the stream or on an error.
bool read_available(Connection& connection) {
    char chunk[4096];
    for (;;) {
        ssize_t n = recv(connection.fd.get(), chunk, sizeof chunk, 0);
        if (n > 0) {
            connection.buffer.append(chunk, static_cast<size_t>(n));
            if (connection.buffer.size() > kMaxHead + kMaxBody) return true;  // the parser refuses it
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Answers one complete request; true when the sign-in is over.
bool answer_request(const ListenerSpec& spec, int fd, const CallbackRequest& request) {
    CallbackAnswer answer;
    // A fault in one request must not end the process from this thread: the browser
    // gets the empty answer and the listener goes on.
    try {
        answer = spec.handle(request);
    } catch (...) {
        answer = CallbackAnswer::none();
    }
    write_answer(fd, answer);
    return answer.finished;
}

// Takes connections side by side, so an idle or slow one (a browser's speculative
// socket, a client that drips) holds up no other, and gives each a short overall
// deadline for its whole request. Complete requests are handled one at a time, in
// the order they arrive.
void serve_requests(const ListenerSpec& spec, const Control& control, int listener) {
    std::vector<Connection> open;
    for (;;) {
        std::vector<pollfd> fds = {{control.stop_fd(), POLLIN, 0}};
        // A full house waits in the kernel's backlog until a slot frees.
        fds.push_back({open.size() < kMaxConnections ? listener : -1, POLLIN, 0});
        auto wake = Clock::time_point::max();
        for (const auto& c : open) {
            fds.push_back({c.fd.get(), POLLIN, 0});
            wake = std::min(wake, c.deadline);
        }
        int timeout = wake == Clock::time_point::max() ? -1 : static_cast<int>(ms_until(wake));
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
        if (fds[0].revents) return;

        // Reads first, so a request that came in full while an earlier one was handled
        // still counts, then the deadlines.
        std::vector<std::pair<UniqueFd, CallbackRequest>> ready;
        for (size_t i = 0, slot = 2; i < open.size(); ++slot) {
            Connection& c = open[i];
            bool alive = !fds[slot].revents || read_available(c);
            Parsed parsed = parse_request(c.buffer);
            if (alive && parsed.kind == Parsed::Kind::Incomplete && Clock::now() < c.deadline) {
                ++i;
                continue;
            }
            if (parsed.kind == Parsed::Kind::Complete) ready.emplace_back(std::move(c.fd), std::move(parsed.request));
            else if (parsed.kind == Parsed::Kind::Bad) write_answer(c.fd.get(), CallbackAnswer::none());
            else if (parsed.kind == Parsed::Kind::HeadTooLarge) write_answer(c.fd.get(), kHeadTooLarge);
            else if (alive) write_answer(c.fd.get(), kTimedOut);
            open.erase(open.begin() + static_cast<long>(i));
        }
        for (auto& [fd, request] : ready) {
            if (answer_request(spec, fd.get(), request)) return;
        }

        if (fds[1].revents & POLLIN) {
            while (open.size() < kMaxConnections) {
                UniqueFd fd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
                if (!fd.valid()) break;
                open.push_back({std::move(fd), {}, Clock::now() + kRequestDeadline});
            }
        }
    }
}

void serve(const ListenerSpec& spec, const std::shared_ptr<Control>& control, const std::shared_ptr<Control>& previous) {
    struct Closed {
        Control& control;
        ~Closed() { control.mark_closed(); }
    } closed{*control};

    // The listener this one replaces closes its port between two requests.
    if (previous) previous->wait_closed(std::chrono::seconds(3));

    UniqueFd listener;
    for (int attempt = 1; attempt <= spec.attempts; ++attempt) {
        if (control->stop_requested()) return;
        listener = bind_loopback();
        if (listener.valid()) break;
        if (spec.on_busy) spec.on_busy(attempt);
        if (control->wait_for_stop(1000)) return;
    }
    if (!listener.valid()) {
        if (spec.on_give_up) spec.on_give_up();
        return;
    }
    if (spec.on_listening) spec.on_listening();
    serve_requests(spec, *control, listener.get());
}

}  // namespace

void retire_callback_listener() {
    std::lock_guard lock(registry_mutex);
    if (current_listener) current_listener->request_stop();
}

Result<void> start_callback_listener(ListenerSpec spec) {
    auto control = std::make_shared<Control>();
    std::shared_ptr<Control> previous;
    {
        std::lock_guard lock(registry_mutex);
        previous = std::exchange(current_listener, control);
    }
    if (previous) previous->request_stop();
    try {
        // The thread owns copies of everything it uses; nothing refers back here.
        std::thread([spec = std::move(spec), control, previous] { serve(spec, control, previous); }).detach();
    } catch (const std::system_error& e) {
        return fail(std::string("Failed to start the sign-in listener: ") + e.what());
    }
    return {};
}

}  // namespace qm::oauth
