// The page-facing half of the command bridge, free of GTK: decodes one message from
// the page, checks where it came from, routes it to the command handler, makes sure
// it is answered exactly once, and writes the answer as the page receives it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/call.hpp"

namespace qm::shell {

struct Commands {
    // Returns false, without answering, when the name is not a command of the app.
    std::function<bool(Call)> handle;
    // The answer for such a name.
    std::function<std::string(const std::string& name)> not_found_text;
};

// The custom scheme that serves the page, and the origin of the app's own page.
inline constexpr std::string_view kScheme = "quillmark";
inline constexpr std::string_view kAppOrigin = "quillmark://app/";

// How deep a call's arguments may nest. Far beyond any command's arguments, and
// shallow enough that no reader of them can run out of stack. The page-side
// wrapper refuses deeper arguments before they are sent.
inline constexpr std::size_t kMaxArgsDepth = 128;

// True for an address of the app's own page: the embedded origin, or the development
// address when one is configured.
bool is_app_address(std::string_view uri, std::string_view dev_address);

// Routes one message, the JSON text {"name": ..., "args": {...}} that the page at
// `page_uri` sent. `deliver` receives exactly one answer, possibly on another thread:
// refusals and malformed messages are answered with an error, a fault inside the
// handler becomes an error, a second answer is dropped, and a call the handler lets
// go of without answering is answered with an error rather than left pending.
void dispatch_message(std::string_view message_json, std::string_view page_uri,
                      std::string_view dev_address, const Commands& commands, Reply deliver,
                      EventSink emit);

// What each answer's text starts with, on the reply's error channel. The page-side
// wrapper (page_bridge.js, which holds the same mark) reads a rejection that starts
// with it as the answer; any other rejection stays an error.
inline constexpr std::string_view kAnswerMark = "quillmark-answer:";

// The text the page-side wrapper receives for one answer: {"ok":VALUE} or
// {"error":"TEXT"}. Carried as text so that the page parses exactly what was written:
// keys in their written order, and error texts whole (a NUL included). Text that
// is not UTF-8 is replaced with U+FFFD.
std::string reply_text(const Result<ojson>& result);

}  // namespace qm::shell
