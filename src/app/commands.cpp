// Dispatch of one command call: look the name up, decode, run, answer exactly once.
#include "app/command_table.hpp"
#include "core/runtime.hpp"

namespace qm::app {
namespace {

const Command* find_command(const std::string& name) {
    for (auto table : {agent_commands(), auth_commands(), sync_commands()}) {
        for (const Command& command : table) {
            if (command.name == name) return &command;
        }
    }
    return nullptr;
}

// Answers exactly once: a fault inside the command becomes its error text.
void run_and_reply(App& app, const Command& command, const Call& call) {
    call.reply(run_guarded(call.name, [&] { return command.run(app, Args(call.name, call.args), call); }));
}

}  // namespace

std::string not_found_text(const std::string& name) { return "Command " + name + " not found"; }

bool handle_command(App& app, Call call) {
    const Command* command = find_command(call.name);
    if (!command) return false;
    auto job = [&app, command, call = std::move(call)] { run_and_reply(app, *command, call); };
    if (command->sign_in_start) {
        app.sign_in_starts.post(std::move(job));
    } else if (command->task) {
        Runtime::global().spawn(std::move(job));
    } else {
        app.commands.post(std::move(job));
    }
    return true;
}

}  // namespace qm::app
