// A stand-in for the desktop's browser in sign-in tests: follows an address and its
// redirects the way a browser does (never sending a fragment), and reports where
// it ended.
#pragma once

#include <string>
#include <vector>

namespace qm::fakes {

struct BrowserVisit {
    int status = 0;                      // of the last answer; 0 when nothing answered
    std::string body;                    // of the last answer
    std::vector<std::string> addresses;  // every address requested, in order
};

// How the stand-in deviates from a well-behaved browser, for tests of refusals.
enum class BrowserMode {
    Follow,       // as a browser would
    TamperState,  // changes the "state" of the redirect to the sign-in port
};

// Follows url (http only, at most 10 redirects). An address on port 12345 that does
// not answer yet is retried for a while: the app starts its listener just after it
// opened the browser.
BrowserVisit browse(const std::string& url, BrowserMode mode = BrowserMode::Follow);

}  // namespace qm::fakes
