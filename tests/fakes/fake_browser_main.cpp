// Stands in for "xdg-open" in sign-in tests: follows the address like a browser
// and appends what happened to the file named by FAKE_BROWSER_LOG: one line per
// address visited, then "status <code>" and the final page's body on one line.
// FAKE_BROWSER_MODE: "follow" (the default), "tamper-state" or "record" (only
// write the address down, as a browser whose user walked away). Like an opener that
// hands the address to a running browser, it ends at once and browses on in the
// background.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

#include "fakes/fake_browser.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string url = argv[1];
    const char* log_path = std::getenv("FAKE_BROWSER_LOG");
    const char* mode_name = std::getenv("FAKE_BROWSER_MODE");
    std::string mode = mode_name ? mode_name : "follow";
    std::ofstream log(log_path ? log_path : "/dev/null", std::ios::app);
    if (mode == "record") {
        log << "open " << url << "\n";
        return 0;
    }
    pid_t browser = fork();
    if (browser < 0) return 1;
    if (browser > 0) return 0;
    // The browser lives on its own, with nothing of the opener's streams.
    setsid();
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
    auto visit = qm::fakes::browse(url, mode == "tamper-state" ? qm::fakes::BrowserMode::TamperState
                                                               : qm::fakes::BrowserMode::Follow);
    std::string body = visit.body;
    for (char& c : body) {
        if (c == '\n') c = ' ';
    }
    log << "open " << url << "\n";
    for (const auto& address : visit.addresses) log << "visit " << address << "\n";
    log << "status " << visit.status << " " << body << "\n";
    return 0;
}
