// The team backend's REST data interface as the fake serves it, answering like
// PostgREST over the tables of the real schema (backend/migrations) and its rules:
// bodies and error codes as PostgREST sends them, 401 "PGRST301" for an expired or
// unknown token, 409 naming "unique_team_user" for a second membership, 201 with an
// empty body for "Prefer: return=minimal", a join only through an unused, unexpired
// invitation made out to the token's e-mail address (used in the same step), and a
// profile upsert that never changes an existing role, and 409 "23505" for a second work
// session of one user with the same batch key ("X-Batch-Key").
//
// Tables live in FakeData::rest_tables as JSON arrays of rows. Tests arrange teams
// and invitations, and read rows back, with the helpers below.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/fake_services.hpp"

namespace qm::fakes::backend_rest {

// A team and its owner's membership.
void add_team(FakeState& state, const std::string& team_id, const std::string& name, const std::string& owner_id);

struct Invitation {
    std::string token;
    std::string team_id;
    std::optional<std::string> email;
    std::string expires_at = "2200-01-01T00:00:00+00:00";
    std::optional<std::string> used_at;
    std::string created_by = "owner";
};
void add_invitation(FakeState& state, const Invitation& invitation);

// The person leaves the team (or is removed from it by its admins).
void remove_member(FakeState& state, const std::string& team_id, const std::string& user_id);

// Every row of a table, in insertion order.
nlohmann::json rows(FakeState& state, const std::string& table);

}  // namespace qm::fakes::backend_rest
