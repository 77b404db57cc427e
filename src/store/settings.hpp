// The plain text values of the `config` table that other modules keep: the Jira
// tokens and site, and the agent's settings. Only these keys are read or written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "store/db.hpp"

namespace qm::store {

enum class Setting {
    JiraAccessToken,
    JiraRefreshToken,
    JiraCloudId,
    DevName,
    VisionModel,
    GpuLayers,
};

// The `config` key of a setting ("jira_access_token", "dev_name", ...).
const char* setting_key(Setting setting);

// The stored text; nothing when there is no row, the value is NULL or not text, or
// the statement fails.
std::optional<std::string> read_setting(db::Connection& conn, Setting setting);

// Stores the text, replacing any earlier value; the store's error text when it
// could not be written.
Result<void> write_setting(db::Connection& conn, Setting setting, std::string_view value);

}  // namespace qm::store
