// A cpp-httplib server on 127.0.0.1 with a free port, served on its own thread.
// Tests register handlers on server() before start(), then talk to base_url().
#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace qm::fakes {

class FakeHttpServer {
public:
    FakeHttpServer();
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
    int port_ = -1;
};

}  // namespace qm::fakes
