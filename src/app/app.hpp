// The application core that the window shell drives: the one shared state (the
// agent slot) and the command handler. Knows nothing of GTK or WebKit.
#pragma once

#include <functional>
#include <string>

#include "agent/agent.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace qm::app {

// Answers one command call. The handler calls it exactly once, possibly from a
// worker thread; the shell hops to the main thread itself.
using Reply = std::function<void(Result<ojson>)>;

// Sends a named event with a JSON payload to the page that made the call.
// Safe to call from any thread.
using EventSink = std::function<void(const std::string& name, const ojson& payload)>;

struct App {
    agent::AgentSlot slot;
};

struct CommandCall {
    std::string name;
    json args;  // the argument object; keys the command does not read are ignored
    Reply reply;
    EventSink emit;
};

// Routes one call. Returns false, without answering, when the name is not a command
// of ours; otherwise the call is answered now or by a task that will.
bool handle_command(App& app, CommandCall call);

// The answer for a name that is not a command: "Command NAME not found".
std::string not_found_text(const std::string& name);

}  // namespace qm::app
