// One command call from the page and how it is answered: the contract between the
// window shell, which carries calls, and the command table, which serves them.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace qm {

// Answers one call: a JSON value, or an error text the page shows. Called exactly
// once, from any thread; the shell hops to the main thread itself.
using Reply = std::function<void(Result<ojson>)>;

// Sends a named event with a JSON payload to the page that made the call. Safe to
// call from any thread.
using EventSink = std::function<void(const std::string& name, const ojson& payload)>;

struct Call {
    std::string name;
    json args;  // the argument object; keys the command does not read are ignored
    Reply reply;
    EventSink emit;
};

// A fault whose text is the whole answer, such as an argument that cannot be decoded.
class CallError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The error text for the exception being handled (call it only inside a catch
// block): a CallError's own text; "Command NAME failed: WHAT" for any other
// exception; "Command NAME failed" for a throw of something else.
std::string fault_text(const std::string& name) noexcept;

// Runs body and turns an exception it throws into its error text.
Result<ojson> run_guarded(const std::string& name, const std::function<Result<ojson>()>& body);

}  // namespace qm
