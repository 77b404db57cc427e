#include "oauth/callback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/text.hpp"
#include "process/process.hpp"

namespace qm::oauth {
namespace {

using process::UniqueFd;

constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxBody = 64 * 1024;
constexpr int kReadTimeoutMs = 10000;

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
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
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

// Reads more bytes into buffer; false on time-out, error or end of stream.
bool read_more(int fd, std::string& buffer) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kReadTimeoutMs) <= 0) return false;
    char chunk[4096];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
}

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// One HTTP/1.1 request: request line, headers, and a body of Content-Length bytes.
std::optional<CallbackRequest> read_request(int fd) {
    std::string buffer;
    size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHead || !read_more(fd, buffer)) return std::nullopt;
    }
    std::string head = buffer.substr(0, head_end);
    std::string rest = buffer.substr(head_end + 4);
    size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
    CallbackRequest request{line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1), {}};

    size_t length = 0;
    size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
        size_t end = head.find("\r\n", at);
        if (end == std::string::npos) end = head.size();
        std::string header = head.substr(at, end - at);
        size_t colon = header.find(':');
        if (colon != std::string::npos && lower(header.substr(0, colon)) == "content-length") {
            std::string value = header.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            try {
                length = std::stoul(value);
            } catch (...) {
                return std::nullopt;
            }
        }
        at = end + 2;
    }
    if (length > kMaxBody) return std::nullopt;
    while (rest.size() < length) {
        if (!read_more(fd, rest)) return std::nullopt;
    }
    request.body = rest.substr(0, length);
    return request;
}

void write_answer(int fd, const CallbackAnswer& answer) {
    std::string reason(http_reason_phrase(answer.status));
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason + "\r\n";
    if (!answer.content_type.empty()) out += "Content-Type: " + answer.content_type + "\r\n";
    // Nothing of a sign-in page belongs in a cache or in a referrer.
    out += "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n";
    out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += answer.body;
    size_t sent = 0;
    while (sent < out.size()) {
        ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;  // the browser went away: nothing to report
        sent += static_cast<size_t>(n);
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

    for (;;) {
        pollfd fds[2] = {{listener.get(), POLLIN, 0}, {control->stop_fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        UniqueFd connection(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) continue;
        CallbackAnswer answer;
        if (auto request = read_request(connection.get())) {
            // A fault in one request must not end the process from this thread: the
            // browser gets the empty answer and the listener goes on.
            try {
                answer = spec.handle(*request);
            } catch (...) {
                answer = CallbackAnswer::none();
            }
        }
        write_answer(connection.get(), answer);
        if (answer.finished) return;
    }
}

}  // namespace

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
