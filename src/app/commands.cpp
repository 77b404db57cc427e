// Dispatch of one command call: look the name up, decode, run, answer exactly once.
#include <exception>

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
    answer_guarded(call.name, [&] { return command.run(app, Args(call.name, call.args), call); }, call.reply);
}

}  // namespace

void answer_guarded(const std::string& name, const std::function<Result<ojson>()>& body, const Reply& reply) {
    Result<ojson> result = ojson(nullptr);
    try {
        result = body();
    } catch (const ArgError& e) {
        result = fail(e.what());
    } catch (const std::exception& e) {
        result = fail("Command " + name + " failed: " + e.what());
    } catch (...) {
        result = fail("Command " + name + " failed");
    }
    reply(std::move(result));
}

std::string not_found_text(const std::string& name) { return "Command " + name + " not found"; }

bool handle_command(App& app, CommandCall call) {
    const Command* command = find_command(call.name);
    if (!command) return false;
    if (command->task) {
        Runtime::global().spawn(
            [&app, command, call = std::move(call)] { run_and_reply(app, *command, call); });
    } else {
        run_and_reply(app, *command, call);
    }
    return true;
}

}  // namespace qm::app
