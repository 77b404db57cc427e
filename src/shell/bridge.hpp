// The page-facing half of the command bridge, free of GTK: decodes one message from
// the page, checks where it came from, routes it to the command handler and makes
// sure it is answered exactly once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace qm::shell {

// Answers one call; the shell delivers the answer on the main thread.
using Reply = std::function<void(Result<ojson>)>;
// Sends a named event with a payload to the page; callable from any thread.
using EventSink = std::function<void(const std::string& name, const ojson& payload)>;

struct Call {
    std::string name;
    json args;
    Reply reply;
    EventSink emit;
};

struct Commands {
    // Returns false, without answering, when the name is not a command of the app.
    std::function<bool(Call)> handle;
    // The answer for such a name.
    std::function<std::string(const std::string& name)> not_found_text;
};

// The custom scheme that serves the page, and the origin of the app's own page.
inline constexpr std::string_view kScheme = "quillmark";
inline constexpr std::string_view kAppOrigin = "quillmark://app/";

// True for an address of the app's own page: the embedded origin, or the development
// address when one is configured.
bool is_app_address(std::string_view uri, std::string_view dev_address);

// Routes one message ({"name": ..., "args": {...}} as JSON text) sent by the page at
// `page_uri`. `deliver` receives exactly one answer, possibly on another thread:
// refusals and malformed messages are answered with an error, a fault inside the
// handler becomes an error, a second answer is dropped, and a call the handler lets
// go of without answering is answered with an error rather than left pending.
void dispatch_message(std::string_view message_json, std::string_view page_uri,
                      std::string_view dev_address, const Commands& commands, Reply deliver,
                      EventSink emit);

}  // namespace qm::shell
