// A stand-in for llama-server's start, and a free loopback port for it to bind.
#pragma once

namespace qm::fakes {

// A Python script that behaves as llama-server does at its start: it binds the port
// given as its one argument on loopback first, and when that is taken it says so
// ("couldn't bind HTTP server socket, ...") and exits 1; else it prints "serving" and
// serves (sleeps) until it is ended.
extern const char* const kStandInLlamaServer;

// A loopback port nobody listens on now (bound and released); 0 when none was found.
int free_loopback_port();

}  // namespace qm::fakes
