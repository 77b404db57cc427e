// Team membership at the team backend: the developer's teams, the active team (kept
// as the session's team_id) and joining a team with an invitation code.
#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace qm::teams {

// {"active_team_id": ..., "teams": [rows as the backend sent them]}
Result<ojson> get_user_teams();

// Stores team_id as the session's active team; no request to the backend.
Result<void> set_active_team(const std::string& team_id);

// The whole join by invitation code: {"success": true, "team_id": ...}.
Result<ojson> join_team(const std::string& token);

}  // namespace qm::teams
