// The sync cycle: each batch of unsynced activity reports goes to the team backend as
// one work session with a summary written by the local model, and is then marked
// synced. Also the single report upload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace qm::sync {

// One sync cycle on the store at db_path: its result text, or an error text when the
// store cannot be opened or queried. Cycles of the process never overlap.
Result<std::string> perform_sync(const std::string& db_path);

// The command: "Sync Report:\n\n<result>" or "Sync failed: <error>".
Result<std::string> force_sync_now();

// One report to the backend's activity reports; reports in the store are untouched.
Result<void> upload_activity_report(const std::string& description, const std::string& category,
                                    const std::optional<std::string>& jira_ticket_id, int32_t duration_seconds);

}  // namespace qm::sync
