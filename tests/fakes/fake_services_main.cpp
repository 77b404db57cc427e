// The fake services as a program, for tests that drive the real binary: seeds the
// default people, clients and issues, prints its base URL as one line on standard
// output, and serves until its standard input closes or it gets SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "fakes/fake_services.hpp"

int main() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server threads inherit the mask

    qm::fakes::FakeServices fakes;
    fakes.seed_defaults();
    fakes.start();
    std::cout << fakes.base_url() << std::endl;

    // Standard input closing (the test ended) stops the fakes as well as a signal.
    std::thread([] {
        char buffer[256];
        while (read(0, buffer, sizeof buffer) > 0) {
        }
        kill(getpid(), SIGTERM);
    }).detach();
    int received = 0;
    sigwait(&signals, &received);
    fakes.stop();
    return 0;
}
