// Dispatch of one command call: look the name up, decode, run, answer exactly once.
#include "app/command_table.hpp"
#include "app/dispatch.hpp"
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

void run_and_reply(App& app, const Command& command, const CommandCall& call) {
    answer_guarded(
        call.name, [&] { return command.run(app, Args(call.name, call.args), call); }, call.reply);
}

}  // namespace

void answer_guarded(const std::string& name, const std::function<Result<ojson>()>& body, const Reply& reply) {
    reply(run_guarded(name, body));
}

std::string not_found_text(const std::string& name) { return "Command " + name + " not found"; }

bool handle_command(App& app, Call call) {
    const Command* command = find_command(call.name);
    if (!command) return false;
    auto job = [&app, command, call = std::move(call)] { run_and_reply(app, *command, call); };
    if (command->task) {
        Runtime::global().spawn(std::move(job));
    } else {
        app.commands.post(std::move(job));
    }
    return true;
}

}  // namespace qm::app
