// The agent state, the slot that holds it, and the commands that use it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "agent/agent_config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace qm::agent {

struct QuillmarkAgent {
    AgentConfig config;
    std::string db_path;
    uint32_t reports_sent = 0;  // wraps around
    bool is_running = false;

    // Builds a fresh agent on the local store; never fails (every failure falls
    // back to a default).
    static QuillmarkAgent create();
};

// The one shared state of the application: an optional agent behind a lock.
struct AgentSlot {
    std::mutex mutex;
    std::optional<QuillmarkAgent> agent;
};

struct ActivityReport {
    std::optional<int64_t> id;
    std::string timestamp;  // local "%Y-%m-%d %H:%M:%S"
    std::string description;
    std::string activity_type;
    bool synced = false;
};
ojson to_json(const ActivityReport& report);

// The developer's name from the account database: the real name up to its first
// comma, else the login name, else "Unknown".
std::string default_dev_name();

bool initialize_agent(AgentSlot& slot);
AgentConfig get_config(AgentSlot& slot);
bool update_config(AgentSlot& slot, const AgentConfig& config);
ojson get_status(AgentSlot& slot);
bool start_monitoring(AgentSlot& slot);
bool stop_monitoring(AgentSlot& slot);

// Stores one report. A report that could not be stored is answered as an error
// ("Failed to save activity: " and the cause) rather than as a report without a row.
Result<ActivityReport> save_activity(AgentSlot& slot, const std::string& description,
                                     const std::string& activity_type,
                                     const std::optional<std::string>& jira_ticket);

}  // namespace qm::agent
