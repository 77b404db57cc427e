// A cpp-httplib server on a loopback address (127.0.0.1 unless told) with a free
// port, served on its own thread.
// Tests register handlers on server() before start(), then talk to base_url().
#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace qm::fakes {

class FakeHttpServer {
public:
    FakeHttpServer();
    // Another loopback address (say 127.0.0.2) plays another host on this machine.
    explicit FakeHttpServer(std::string host);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    httplib::Server& server() { return server_; }

    // Binds to a free loopback port and serves until stop() or destruction.
    void start();
    void stop();

    int port() const { return port_; }
    std::string base_url() const;

private:
    httplib::Server server_;
    std::thread thread_;
    std::string host_ = "127.0.0.1";
    int port_ = -1;
};

}  // namespace qm::fakes
