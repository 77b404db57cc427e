// The application core that the window shell drives: the one shared state (the
// agent slot) and the command handler. Knows nothing of GTK or WebKit.
#pragma once

#include <string>

#include "agent/agent.hpp"
#include "core/call.hpp"
#include "core/serial_worker.hpp"

namespace qm::app {

struct App {
    agent::AgentSlot slot;
    // The commands that are not tasks run here, one at a time and in call order, so
    // the window keeps painting while one of them waits on a process, a peer or the disk.
    SerialWorker commands;
    // The sign-in starts, one at a time and in call order: each sets the pending
    // sign-in, waits for the browser opener and starts its listener as one step.
    SerialWorker sign_in_starts;
};

// Routes one call. Returns false, without answering, when the name is not a command
// of ours; otherwise the call is answered later, from the command worker or a task.
bool handle_command(App& app, Call call);

// The answer for a name that is not a command: "Command NAME not found".
std::string not_found_text(const std::string& name);

}  // namespace qm::app
