#include "teams/teams.hpp"

#include <cctype>
#include <cstdio>
#include <ctime>

#include "backend/backend.hpp"
#include "backend/caller.hpp"
#include "backend/session.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "store/store.hpp"

namespace qm::teams {
namespace {

using backend::BackendCaller;

std::optional<backend::UserSession> current_session(db::Connection& conn) { return backend::get_user_session(conn); }

std::string body_or(const http::Response& response, const std::string& unreadable) {
    return response.body_error.empty() ? response.body : unreadable;
}

// The body as a JSON list, keys of its rows in the order they came.
Result<ojson> json_list(const http::Response& response) {
    if (!response.body_error.empty()) return fail(response.body_error);
    auto value = http::decode_json_body<ojson>(response.body);
    if (!value) return fail(value.error());
    if (!value->is_array()) return fail("error decoding response body: expected a JSON list");
    return value;
}

bool lists_team(const ojson& memberships, const std::string& team_id) {
    for (const auto& row : memberships)
        if (text_at(row, "team_id") == team_id) return true;
    return false;
}

bool present(const ojson& object, const char* key) { return object.contains(key) && !object[key].is_null(); }

bool same_ignoring_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Why an invitation cannot be redeemed by this session, or nothing when it can.
std::optional<std::string> invitation_refusal(const ojson& invitation, const std::string& email) {
    if (present(invitation, "used_at")) return "This invitation has already been used";
    if (present(invitation, "expires_at")) {
        auto text = text_at(invitation, "expires_at");
        auto expires = text ? parse_rfc3339(*text) : std::nullopt;
        if (!expires || *expires <= std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()))
            return "This invitation has expired";
    }
    auto invited = text_at(invitation, "email");
    if (invited && !invited->empty() && !same_ignoring_case(*invited, email))
        return "This invitation was sent to a different email address";
    if (!text_at(invitation, "team_id")) return "Malformed invitation (missing team_id)";
    return std::nullopt;
}

http::Request backend_request(const char* method, const std::string& path, std::string_view prefer = {}) {
    return backend::request(method, path, "", prefer);
}

}  // namespace

Result<ojson> get_user_teams() {
    auto conn = store::get_db_conn();
    if (!conn) return fail(conn.error());
    auto session = current_session(*conn);
    if (!session) return fail("Not logged in");

    BackendCaller caller(*session);
    auto response = caller.send_renewing(backend_request(
        "GET", "/rest/v1/team_members?user_id=eq." + http::percent_encode(session->user_id) +
                   "&select=team_id,role,joined_at"));
    if (!response) return fail(response.error());
    if (!response->ok())
        return fail("Failed to fetch teams (HTTP " + response->status_text() + "): " + body_or(*response, ""));
    auto teams = json_list(*response);
    if (!teams) return fail(teams.error());

    // An active team the user no longer belongs to (removed, or the team deleted)
    // would only get every upload refused.
    std::optional<std::string> active = session->team_id;
    if (active && !lists_team(*teams, *active)) {
        log_line("[Team] Active team " + *active + " is not among your teams any more: cleared");
        if (auto cleared = backend::clear_active_team(*active); !cleared)
            log_line("[Team] Could not clear the active team: " + cleared.error());
        active.reset();
    }
    log_line("[Team] Found " + std::to_string(teams->size()) + " team memberships, active: " + some_or_none(active));
    ojson answer = ojson::object();
    answer["active_team_id"] = optional_json(active);
    answer["teams"] = std::move(*teams);
    return answer;
}

Result<void> set_active_team(const std::string& team_id) {
    // Only the team changes: tokens renewed meanwhile on another thread stay.
    auto updated = backend::update_user_session([&](backend::UserSession& session) {
        log_line("[Team] Setting active team to: " + team_id);
        session.team_id = team_id;
        return true;
    });
    if (!updated) return fail(updated.error());
    if (!*updated) return fail("Not logged in");
    return {};
}

Result<ojson> join_team(const std::string& token) {
    auto conn = store::get_db_conn();
    if (!conn) return fail(conn.error());
    const auto started_with = current_session(*conn);
    if (!started_with) return fail("Not logged in. Please sign in first.");
    BackendCaller caller(*started_with);
    const std::string& email = started_with->email;

    // The user as the backend sees the token, for the profile.
    log_line("[Team] Fetching user info for profile sync...");
    auto user_answer = caller.send_renewing(backend_request("GET", "/auth/v1/user"), [](const http::Response& r) {
        log_line("[Team] JWT might be expired (HTTP " + r.status_text() + "), attempting refresh...");
    });
    if (!user_answer) return fail(user_answer.error());
    auto user = user_answer->json_body();
    if (!user) return fail(user.error());
    json metadata = user->is_object() && user->contains("user_metadata") ? (*user)["user_metadata"] : json();
    const std::string display_name =
        text_at(metadata, "full_name").value_or(text_at(metadata, "name").value_or("User"));
    const auto avatar_url = text_at(metadata, "avatar_url");
    const std::string user_id = text_at(*user, "id").value_or(started_with->user_id);
    log_line("[Team] Syncing profile for user " + started_with->user_id + " (JWT id: " + user_id + ")");

    ojson profile = ojson::object();
    profile["avatar_url"] = optional_json(avatar_url);
    profile["display_name"] = display_name;
    profile["id"] = user_id;
    profile["role"] = "worker";
    auto profile_request = backend_request("POST", "/rest/v1/profiles", backend::Prefer::upsert);
    backend::set_json_body(profile_request, profile);
    if (auto written = caller.send(profile_request); !written) {
        log_line("[Team] Profile upsert request error: " + written.error());
    } else if (written->ok()) {
        log_line("[Team] Profile synced successfully");
    } else {
        log_line("[Team] Profile upsert failed (HTTP " + written->status_text() + "): " + body_or(*written, ""));
    }

    // The token itself is never written to the log.
    log_line("[Team] Validating invitation token");
    const std::string by_token = "?token=eq." + http::percent_encode(token);
    auto found = caller.send_renewing(
        backend_request("GET", "/rest/v1/invitations" + by_token + "&select=team_id,expires_at,used_at,created_by,email"));
    if (!found) return fail(found.error());
    if (!found->ok())
        return fail("Error validating invitation (HTTP " + found->status_text() + "): " + body_or(*found, "Empty body"));
    auto invitations = json_list(*found);
    if (!invitations) return fail(invitations.error());
    if (invitations->empty()) return fail("Invalid invitation token");
    const ojson invitation = (*invitations)[0];
    log_line("[Team] Invitation details: " + to_json_text(invitation));
    log_line("[Team] Analyzing match: Session Email '" + email + "' vs Invitation Email '" +
             some_or_none(text_at(invitation, "email")) + "'");
    if (auto refusal = invitation_refusal(invitation, email)) return fail(*refusal);
    const std::string team_id = *text_at(invitation, "team_id");

    log_line("[Team] Adding user " + user_id + " to team " + team_id + " (role: member, omitting invited_by)");
    ojson membership = ojson::object();
    membership["joined_at"] = rfc3339_utc_now();
    membership["role"] = "member";
    membership["team_id"] = team_id;
    membership["user_id"] = user_id;
    auto insert_request = backend_request("POST", "/rest/v1/team_members", backend::Prefer::insert);
    backend::set_json_body(insert_request, membership);
    auto inserted = caller.send_renewing(insert_request);
    if (!inserted) return fail(inserted.error());
    if (!inserted->ok()) {
        const std::string body = body_or(*inserted, "Unknown RLS/DB error");
        const bool already_member =
            body.find("unique_team_user") != std::string::npos || body.find("duplicate") != std::string::npos;
        if (!already_member) return fail("Failed to join team: " + body);
    }

    auto mark_request = backend_request("PATCH", "/rest/v1/invitations" + by_token);
    backend::set_json_body(mark_request, ojson{{"used_at", rfc3339_utc_now()}});
    (void)caller.send(mark_request);

    // The stored session holds any tokens renewed above, or renewed meanwhile on
    // another thread: only its team changes.
    auto joined = backend::update_user_session([&](backend::UserSession& session) {
        session.team_id = team_id;
        return true;
    });
    if (!joined) return fail(joined.error());
    if (!*joined) {
        backend::UserSession session = caller.session();
        session.team_id = team_id;
        if (auto saved = backend::save_user_session(session); !saved) return fail(saved.error());
    }

    ojson answer = ojson::object();
    answer["success"] = true;
    answer["team_id"] = team_id;
    return answer;
}

}  // namespace qm::teams
