// The command table: every command the page may call, its arguments in decoding
// order, and whether it runs as a task beside the main thread.
#include <algorithm>
#include <array>
#include <exception>

#include "agent/history.hpp"
#include "app/app.hpp"
#include "app/args.hpp"
#include "app/dispatch.hpp"
#include "capture/capture.hpp"
#include "core/runtime.hpp"
#include "llm_server/llm_server.hpp"
#include "llm_server/ollama.hpp"
#include "snapshot/snapshot.hpp"

namespace qm::app {
namespace {

struct Command {
    std::string_view name;
    bool task;  // runs on the async run time instead of the main thread
    Result<ojson> (*run)(App& app, const Args& args, const CommandCall& call);
};

template <typename T>
Result<ojson> answer(const Result<T>& result) {
    if (!result) return fail(result.error());
    return ojson(to_json(*result));
}

ojson list_json(const auto& items) {
    ojson out = ojson::array();
    for (const auto& item : items) out.push_back(to_json(item));
    return out;
}

const Command kCommands[] = {
    {"initialize_agent", false,
     [](App& app, const Args&, const CommandCall&) -> Result<ojson> { return agent::initialize_agent(app.slot); }},
    {"get_config", false,
     [](App& app, const Args&, const CommandCall&) -> Result<ojson> {
         return agent::to_json(agent::get_config(app.slot));
     }},
    {"update_config", false,
     [](App& app, const Args& args, const CommandCall&) -> Result<ojson> {
         auto config = args.agent_config("config");
         return agent::update_config(app.slot, config);
     }},
    {"get_status", false,
     [](App& app, const Args&, const CommandCall&) -> Result<ojson> { return agent::get_status(app.slot); }},
    {"start_monitoring", false,
     [](App& app, const Args&, const CommandCall&) -> Result<ojson> { return agent::start_monitoring(app.slot); }},
    {"stop_monitoring", false,
     [](App& app, const Args&, const CommandCall&) -> Result<ojson> { return agent::stop_monitoring(app.slot); }},
    {"save_activity", false,
     [](App& app, const Args& args, const CommandCall&) -> Result<ojson> {
         auto description = args.text("description");
         auto activity_type = args.text("activityType");
         auto jira_ticket = args.optional_text("jiraTicket");
         return answer(agent::save_activity(app.slot, description, activity_type, jira_ticket));
     }},
    {"get_activity_log", false,
     [](App& app, const Args& args, const CommandCall&) -> Result<ojson> {
         auto limit = args.optional_uint32("limit");
         return list_json(agent::get_activity_log(app.slot, limit));
     }},
    {"get_today_history", false,
     [](App& app, const Args&, const CommandCall&) -> Result<ojson> {
         return answer(agent::get_today_history(app.slot));
     }},
    {"capture_context_snapshot", true,
     [](App&, const Args& args, const CommandCall&) -> Result<ojson> {
         auto user_task = args.optional_text("userTask");
         auto jira_ticket = args.optional_text("jiraTicket");
         return answer(snapshot::capture_context_snapshot(user_task, jira_ticket));
     }},
    {"start_server", false,
     [](App&, const Args&, const CommandCall&) -> Result<ojson> { return llm_server::start_server(); }},
    {"stop_server", false,
     [](App&, const Args&, const CommandCall&) -> Result<ojson> { return llm_server::stop_server(); }},
    {"check_ollama", false,
     [](App&, const Args&, const CommandCall&) -> Result<ojson> { return llm_server::check_ollama(); }},
    {"start_ollama", false,
     [](App&, const Args&, const CommandCall&) -> Result<ojson> { return llm_server::start_ollama(); }},
    {"install_ollama", false,
     [](App&, const Args&, const CommandCall&) -> Result<ojson> { return llm_server::install_ollama(); }},
    {"pull_model", true,
     [](App&, const Args& args, const CommandCall& call) -> Result<ojson> {
         auto model = args.text("model");
         return llm_server::pull_model(model, call.emit);
     }},
    {"capture_screen_command", false,
     [](App&, const Args&, const CommandCall&) -> Result<ojson> {
         return answer(capture::capture_screen_command());
     }},
};

const Command* find_command(const std::string& name) {
    auto it = std::find_if(std::begin(kCommands), std::end(kCommands),
                           [&](const Command& c) { return c.name == name; });
    return it == std::end(kCommands) ? nullptr : &*it;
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
