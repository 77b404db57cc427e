#include "fakes/fake_http_server.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

namespace qm::fakes {

FakeHttpServer::FakeHttpServer() = default;

FakeHttpServer::FakeHttpServer(std::string host) : host_(std::move(host)) {}

FakeHttpServer::~FakeHttpServer() { stop(); }

void FakeHttpServer::start() {
    port_ = server_.bind_to_any_port(host_);
    if (port_ <= 0) throw std::runtime_error("fake server: cannot bind " + host_);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // cpp-httplib 0.11 has no wait_until_ready(); stop() before it runs would hang.
    for (int i = 0; i < 500 && !server_.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void FakeHttpServer::stop() {
    if (thread_.joinable()) {
        server_.stop();
        thread_.join();
    }
}

std::string FakeHttpServer::base_url() const {
    return "http://" + host_ + ":" + std::to_string(port_);
}

}  // namespace qm::fakes
