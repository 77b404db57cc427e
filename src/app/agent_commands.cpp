// The activity agent's commands: agent state, store, capture, model server and the
// legacy model runtime. Arguments are decoded in the order the calls below read them.
#include "agent/history.hpp"
#include "app/command_table.hpp"
#include "capture/capture.hpp"
#include "llm_server/llm_server.hpp"
#include "llm_server/ollama.hpp"
#include "snapshot/snapshot.hpp"
#include "sync/sync_thread.hpp"

namespace qm::app {
namespace {

// A fresh agent in the slot; the first one also starts the process's sync thread on
// its store.
bool initialize_agent(App& app) {
    agent::initialize_agent(app.slot);
    std::string db_path;
    {
        std::lock_guard lock(app.slot.mutex);
        db_path = app.slot.agent->db_path;
    }
    sync::start_sync_thread(db_path);
    return true;
}

const Command kAgentCommands[] = {
    {"initialize_agent", false,
     [](App& app, const Args&, const Call&) -> Result<ojson> { return initialize_agent(app); }},
    {"get_config", false,
     [](App& app, const Args&, const Call&) -> Result<ojson> {
         return agent::to_json(agent::get_config(app.slot));
     }},
    {"update_config", false,
     [](App& app, const Args& args, const Call&) -> Result<ojson> {
         auto config = args.agent_config("config");
         return agent::update_config(app.slot, config);
     }},
    {"get_status", false,
     [](App& app, const Args&, const Call&) -> Result<ojson> { return agent::get_status(app.slot); }},
    {"start_monitoring", false,
     [](App& app, const Args&, const Call&) -> Result<ojson> { return agent::start_monitoring(app.slot); }},
    {"stop_monitoring", false,
     [](App& app, const Args&, const Call&) -> Result<ojson> { return agent::stop_monitoring(app.slot); }},
    {"save_activity", false,
     [](App& app, const Args& args, const Call&) -> Result<ojson> {
         auto description = args.text("description");
         auto activity_type = args.text("activityType");
         auto jira_ticket = args.optional_text("jiraTicket");
         return answer(agent::save_activity(app.slot, description, activity_type, jira_ticket));
     }},
    {"get_activity_log", false,
     [](App& app, const Args& args, const Call&) -> Result<ojson> {
         auto limit = args.optional_uint32("limit");
         return list_json(agent::get_activity_log(app.slot, limit));
     }},
    {"get_today_history", false,
     [](App& app, const Args&, const Call&) -> Result<ojson> {
         return answer(agent::get_today_history(app.slot));
     }},
    {"capture_context_snapshot", true,
     [](App&, const Args& args, const Call&) -> Result<ojson> {
         auto user_task = args.optional_text("userTask");
         auto jira_ticket = args.optional_text("jiraTicket");
         return answer(snapshot::capture_context_snapshot(user_task, jira_ticket));
     }},
    {"start_server", false,
     [](App&, const Args&, const Call&) -> Result<ojson> { return llm_server::start_server(); }},
    {"stop_server", false,
     [](App&, const Args&, const Call&) -> Result<ojson> { return llm_server::stop_server(); }},
    {"check_ollama", false,
     [](App&, const Args&, const Call&) -> Result<ojson> { return llm_server::check_ollama(); }},
    {"start_ollama", false,
     [](App&, const Args&, const Call&) -> Result<ojson> { return llm_server::start_ollama(); }},
    {"install_ollama", false,
     [](App&, const Args&, const Call&) -> Result<ojson> { return llm_server::install_ollama(); }},
    {"pull_model", true,
     [](App&, const Args& args, const Call& call) -> Result<ojson> {
         auto model = args.text("model");
         return llm_server::pull_model(model, call.emit);
     }},
    {"capture_screen_command", false,
     [](App&, const Args&, const Call&) -> Result<ojson> {
         return answer(capture::capture_screen_command());
     }},
};

}  // namespace

std::span<const Command> agent_commands() { return kAgentCommands; }

}  // namespace qm::app
