// The sign-in callback listener: a small HTTP server on 127.0.0.1:12345 (never on
// another address) that receives the browser's redirect at the end of a sign-in.
// One listener at a time: a sign-in start replaces the listener an earlier start
// left waiting, whatever its flow, so an abandoned sign-in never keeps the port.
// It reads up to 8 connections side by side, each request within 2 seconds and its
// head within 16 KiB (a longer one is refused with 431), and handles the complete
// requests one at a time in arrival order, answering each and closing its connection.
#pragma once

#include <functional>
#include <string>

#include "core/result.hpp"

namespace qm::oauth {

constexpr int CALLBACK_PORT = 12345;
constexpr const char* REDIRECT_URI = "http://localhost:12345/callback";

struct CallbackRequest {
    std::string method;
    std::string target;  // path and query as received
    std::string body;
    std::string origin;  // the "Origin" header; empty when none came
};

struct CallbackAnswer {
    int status = 500;  // a request left unanswered: status 500 and an empty body
    std::string content_type;
    std::string body;
    bool finished = false;  // the sign-in is over: close the port after this answer

    static CallbackAnswer none() { return {}; }
    static CallbackAnswer text(std::string body, bool finished = false) {
        return {200, "text/plain; charset=UTF-8", std::move(body), finished};
    }
    static CallbackAnswer html(std::string body, bool finished = false) {
        return {200, "text/html", std::move(body), finished};
    }
};

struct ListenerSpec {
    int attempts = 5;                          // bind attempts, one second apart
    std::function<void(int attempt)> on_busy;  // after each failed attempt
    std::function<void()> on_give_up;          // after the last one
    std::function<void()> on_listening;
    std::function<CallbackAnswer(const CallbackRequest&)> handle;
};

// Ends the waiting listener, if any, and starts this one on a new detached thread.
// Fails only when the thread cannot be started.
Result<void> start_callback_listener(ListenerSpec spec);

// Tells the waiting listener, if any, to end, before a new start opens the browser:
// the new sign-in's redirect must never reach a listener of an abandoned one. The
// next start_callback_listener still waits for it to free the port.
void retire_callback_listener();

}  // namespace qm::oauth
