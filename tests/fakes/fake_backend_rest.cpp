// The team backend's REST data interface ("/rest/v1/...") and its token refresh
// ("/auth/v1/token?grant_type=refresh_token").
#include "fakes/fake_backend_rest.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <set>

#include "fakes/fake_routes.hpp"

namespace qm::fakes {
namespace {

using nlohmann::json;

const std::set<std::string> kTables = {"teams", "profiles", "team_members", "invitations", "work_sessions",
                                       "activity_reports"};

const std::map<std::string, std::set<std::string>> kColumns = {
    {"teams", {"id", "name", "created_by", "created_at"}},
    {"profiles", {"id", "display_name", "avatar_url", "role", "updated_at"}},
    {"team_members", {"id", "team_id", "user_id", "role", "joined_at", "invited_by"}},
    {"invitations", {"id", "token", "team_id", "email", "created_by", "created_at", "expires_at", "used_at", "used_by"}},
    {"work_sessions",
     {"id", "user_id", "team_id", "session_date", "duration_seconds", "summary", "category_breakdown",
      "jira_breakdown", "created_at", "batch_key"}},
    {"activity_reports",
     {"id", "user_id", "team_id", "category", "description", "duration_seconds", "jira_ticket_id", "captured_at"}},
};

std::string now_text() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char out[40];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    return out;
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A PostgREST error body.
void pg_error(httplib::Response& res, int status, const std::string& code, const std::string& message,
              const json& details = nullptr, const json& hint = nullptr) {
    route::reply_json(res, status, {{"code", code}, {"details", details}, {"hint", hint}, {"message", message}});
}

void rls_refused(httplib::Response& res, const std::string& table) {
    pg_error(res, 403, "42501", "new row violates row-level security policy for table \"" + table + "\"");
}

// Who the request is for: the token's person, or the answer PostgREST gives without one.
struct Caller {
    std::string id;
    std::string email;
};

std::optional<Caller> caller_of(const httplib::Request& req, httplib::Response& res, FakeState& state) {
    auto [key, token_state, user] = state.locked([&](FakeData& d) {
        std::string token = route::bearer(req).value_or("");
        auto it = d.tokens.find(token);
        int kind = 0;  // 0 unknown, 1 expired, 2 valid
        std::optional<FakeUser> who;
        if (it != d.tokens.end() && it->second.peer == Peer::Backend && !it->second.refresh) {
            const bool live = !it->second.revoked && it->second.expires_at > std::chrono::system_clock::now();
            kind = live ? 2 : 1;
            auto person = d.users.find(it->second.user_id);
            if (person != d.users.end()) who = person->second;
        }
        return std::tuple(d.publishable_key, kind, who);
    });
    if (req.get_header_value("apikey") != key) {
        route::reply_json(res, 401, {{"message", "No API key found in request"}, {"hint", "No `apikey` request header or url param was found."}});
        return std::nullopt;
    }
    if (token_state == 1) {
        pg_error(res, 401, "PGRST301", "JWT expired");
        return std::nullopt;
    }
    if (token_state == 0 || !user) {
        pg_error(res, 401, "PGRST301", "JWSError (CompactDecodeError Invalid number of parts: Expected 3 parts; got 1)");
        return std::nullopt;
    }
    return Caller{user->id, user->email};
}

json& table_of(FakeData& d, const std::string& table) {
    auto& rows = d.rest_tables[table];
    if (!rows.is_array()) rows = json::array();
    return rows;
}

bool is_member(FakeData& d, const std::string& team_id, const std::string& user_id) {
    for (const auto& row : table_of(d, "team_members"))
        if (row.value("team_id", "") == team_id && row.value("user_id", "") == user_id) return true;
    return false;
}

bool is_admin(FakeData& d, const std::string& team_id, const std::string& user_id) {
    for (const auto& row : table_of(d, "team_members"))
        if (row.value("team_id", "") == team_id && row.value("user_id", "") == user_id &&
            (row.value("role", "") == "admin" || row.value("role", "") == "owner"))
            return true;
    return false;
}

// "col=eq.value" filters of the query (other operators are not used by the agent).
struct Query {
    std::vector<std::pair<std::string, std::string>> equals;
    std::vector<std::string> select;
    std::string unsupported;
};

Query query_of(const httplib::Request& req) {
    Query q;
    for (const auto& [name, value] : req.params) {
        if (name == "select") {
            for (size_t begin = 0, end; begin <= value.size(); begin = end + 1) {
                end = value.find(',', begin);
                if (end == std::string::npos) end = value.size();
                q.select.push_back(value.substr(begin, end - begin));
            }
        } else if (value.rfind("eq.", 0) == 0) {
            q.equals.emplace_back(name, value.substr(3));
        } else {
            q.unsupported = name + "=" + value;
        }
    }
    return q;
}

bool matches(const json& row, const Query& q) {
    for (const auto& [column, value] : q.equals) {
        auto it = row.find(column);
        if (it == row.end()) return false;
        std::string text = it->is_string() ? it->get<std::string>() : it->dump();
        if (text != value) return false;
    }
    return true;
}

// The columns of a row in the order of select (all columns without one).
nlohmann::ordered_json project(const json& row, const Query& q) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (q.select.empty() || q.select == std::vector<std::string>{"*"}) {
        for (auto& [key, value] : row.items()) out[key] = value;
        return out;
    }
    for (const auto& column : q.select) out[column] = row.contains(column) ? row[column] : json(nullptr);
    return out;
}

// Checks the columns of an inserted row against the table; answers the error itself.
bool known_columns(const std::string& table, const json& row, httplib::Response& res) {
    for (auto& [key, value] : row.items()) {
        if (!kColumns.at(table).count(key)) {
            pg_error(res, 400, "PGRST204",
                     "Could not find the '" + key + "' column of '" + table + "' in the schema cache");
            return false;
        }
    }
    return true;
}

bool not_null(const json& row, const std::vector<std::string>& columns, const std::string& table,
              httplib::Response& res) {
    for (const auto& column : columns) {
        if (!row.contains(column) || row[column].is_null()) {
            pg_error(res, 400, "23502",
                     "null value in column \"" + column + "\" of relation \"" + table + "\" violates not-null constraint");
            return false;
        }
    }
    return true;
}

bool wants_representation(const httplib::Request& req) {
    return req.get_header_value("Prefer").find("return=representation") != std::string::npos;
}

void answer_written(const httplib::Request& req, httplib::Response& res, int status, const json& written) {
    if (wants_representation(req)) {
        route::reply_json(res, status, written);
    } else {
        res.status = status;  // return=minimal (the default): no body
    }
}

// The JSON body as a list of rows, or nothing after answering the error.
std::optional<json> rows_of_body(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
        pg_error(res, 415, "PGRST107", "None of these media types are available: " + req.get_header_value("Content-Type"));
        return std::nullopt;
    }
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded()) {
        pg_error(res, 400, "PGRST102", "Empty or invalid json");
        return std::nullopt;
    }
    if (body.is_object()) body = json::array({body});
    if (!body.is_array()) {
        pg_error(res, 400, "PGRST102", "All object keys must match");
        return std::nullopt;
    }
    return body;
}

// The unique key (user_id, batch_key) of work sessions: the key comes from the
// "X-Batch-Key" header (a trigger sets it), else from the row; rows without one
// never conflict. False after answering the duplicate as PostgREST does.
bool repeat_of_batch(FakeData& d, const httplib::Request& req, json& row, const json& written,
                     httplib::Response& res) {
    const std::string header = req.get_header_value("X-Batch-Key");
    if (!header.empty()) row["batch_key"] = header;
    if (!row.contains("batch_key") || row["batch_key"].is_null()) {
        row["batch_key"] = nullptr;
        return true;
    }
    auto same = [&](const json& other) {
        return other.value("user_id", json()) == row["user_id"] && other.value("batch_key", json()) == row["batch_key"];
    };
    const auto& stored = table_of(d, "work_sessions");
    if (std::none_of(stored.begin(), stored.end(), same) && std::none_of(written.begin(), written.end(), same))
        return true;
    const std::string key = row["batch_key"].is_string() ? row["batch_key"].get<std::string>() : row["batch_key"].dump();
    pg_error(res, 409, "23505", "duplicate key value violates unique constraint \"work_sessions_one_batch\"",
             "Key (user_id, batch_key)=(" + row["user_id"].get<std::string>() + ", " + key + ") already exists.");
    return false;
}

void insert_upload(const std::string& table, const std::vector<std::string>& required, FakeState& state,
                   const httplib::Request& req, httplib::Response& res) {
    auto caller = caller_of(req, res, state);
    if (!caller) return;
    auto rows = rows_of_body(req, res);
    if (!rows) return;
    state.locked([&](FakeData& d) {
        json written = json::array();
        for (json row : *rows) {
            if (!row.is_object() || !known_columns(table, row, res) || !not_null(row, required, table, res)) return 0;
            if (!row["duration_seconds"].is_number_integer() || row["duration_seconds"].get<long long>() < 0 ||
                row["duration_seconds"].get<long long>() > 2147483647) {
                pg_error(res, 400, "23514", "new row for relation \"" + table + "\" violates check constraint");
                return 0;
            }
            const json team = row.value("team_id", json(nullptr));
            if (row["user_id"] != caller->id || (!team.is_null() && !is_member(d, team.get<std::string>(), caller->id))) {
                rls_refused(res, table);
                return 0;
            }
            if (table == "work_sessions" && !repeat_of_batch(d, req, row, written, res)) return 0;
            row["id"] = route::random_token("row-");
            written.push_back(row);
        }
        auto& stored = table_of(d, table);
        for (const auto& row : written) stored.push_back(row);
        answer_written(req, res, 201, written);
        return 0;
    });
}

// One membership for the caller, redeeming an invitation in the same step.
void insert_membership(FakeState& state, const httplib::Request& req, httplib::Response& res) {
    auto caller = caller_of(req, res, state);
    if (!caller) return;
    auto rows = rows_of_body(req, res);
    if (!rows || rows->size() != 1) {
        if (rows) pg_error(res, 400, "PGRST102", "Expected one membership");
        return;
    }
    json row = (*rows)[0];
    if (!row.is_object() || !known_columns("team_members", row, res) ||
        !not_null(row, {"team_id", "user_id"}, "team_members", res))
        return;
    if (row["user_id"] != caller->id || row.value("role", "member") != "member") return rls_refused(res, "team_members");
    const std::string team_id = row["team_id"];
    state.locked([&](FakeData& d) {
        json* invitation = nullptr;
        for (auto& candidate : table_of(d, "invitations")) {
            if (candidate.value("team_id", "") != team_id || !candidate["used_at"].is_null()) continue;
            if (!candidate["email"].is_string() || lower(candidate["email"]) != lower(caller->email)) continue;
            if (candidate.value("expires_at", "") <= now_text()) continue;
            invitation = &candidate;
            break;
        }
        if (!invitation) {
            pg_error(res, 403, "42501", "no valid invitation to this team for this user", nullptr,
                     "Ask the team for a new invitation.");
            return 0;
        }
        if (is_member(d, team_id, caller->id)) {
            pg_error(res, 409, "23505", "duplicate key value violates unique constraint \"unique_team_user\"",
                     "Key (team_id, user_id)=(" + team_id + ", " + caller->id + ") already exists.");
            return 0;
        }
        (*invitation)["used_at"] = now_text();
        (*invitation)["used_by"] = caller->id;
        row["id"] = route::random_token("member-");
        row["role"] = "member";
        row["joined_at"] = now_text();
        row["invited_by"] = (*invitation)["created_by"];
        table_of(d, "team_members").push_back(row);
        answer_written(req, res, 201, json::array({row}));
        return 0;
    });
}

void read_rows(const std::string& table, FakeState& state, const httplib::Request& req, httplib::Response& res) {
    auto caller = caller_of(req, res, state);
    if (!caller) return;
    Query q = query_of(req);
    if (!q.unsupported.empty()) return pg_error(res, 400, "PGRST100", "\"failed to parse filter (" + q.unsupported + ")\"");
    for (const auto& column : q.select)
        if (column != "*" && !kColumns.at(table).count(column))
            return pg_error(res, 400, "42703", "column " + table + "." + column + " does not exist");
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    state.locked([&](FakeData& d) {
        for (const auto& row : table_of(d, table)) {
            bool visible = false;
            if (table == "team_members") {
                visible = row.value("user_id", "") == caller->id || is_admin(d, row.value("team_id", ""), caller->id);
            } else if (table == "invitations") {
                visible = (row["email"].is_string() && lower(row["email"]) == lower(caller->email)) ||
                          is_admin(d, row.value("team_id", ""), caller->id);
            } else if (table == "profiles") {
                visible = row.value("id", "") == caller->id;
            } else if (table == "teams") {
                visible = is_member(d, row.value("id", ""), caller->id);
            } else {
                visible = row.value("user_id", "") == caller->id;
            }
            if (visible && matches(row, q)) out.push_back(project(row, q));
        }
        return 0;
    });
    res.status = 200;
    res.set_content(out.dump(), "application/json; charset=utf-8");
}

void mark_invitations(FakeState& state, const httplib::Request& req, httplib::Response& res) {
    auto caller = caller_of(req, res, state);
    if (!caller) return;
    auto rows = rows_of_body(req, res);
    if (!rows) return;
    if (rows->size() != 1 || !(*rows)[0].is_object()) return pg_error(res, 400, "PGRST102", "Empty or invalid json");
    const json change = (*rows)[0];
    for (auto& [key, value] : change.items())
        if (key != "used_at") return pg_error(res, 403, "42501", "permission denied for table invitations");
    Query q = query_of(req);
    state.locked([&](FakeData& d) {
        for (auto& row : table_of(d, "invitations")) {
            const bool mine = row["email"].is_string() && lower(row["email"]) == lower(caller->email) &&
                              is_member(d, row.value("team_id", ""), caller->id);
            if (!mine || !matches(row, q)) continue;
            if (row["used_at"].is_null() && change.contains("used_at") && !change["used_at"].is_null()) {
                row["used_at"] = change["used_at"];
                row["used_by"] = caller->id;
            }
        }
        return 0;
    });
    res.status = 204;
}

void upsert_profile(FakeState& state, const httplib::Request& req, httplib::Response& res) {
    auto caller = caller_of(req, res, state);
    if (!caller) return;
    auto rows = rows_of_body(req, res);
    if (!rows) return;
    const bool merge = req.get_header_value("Prefer").find("resolution=merge-duplicates") != std::string::npos;
    state.locked([&](FakeData& d) {
        auto& profiles = table_of(d, "profiles");
        for (const json& row : *rows) {
            if (!row.is_object() || !known_columns("profiles", row, res) ||
                !not_null(row, {"id", "display_name"}, "profiles", res))
                return 0;
            if (row["id"] != caller->id) {
                rls_refused(res, "profiles");
                return 0;
            }
            auto existing = std::find_if(profiles.begin(), profiles.end(),
                                         [&](const json& p) { return p["id"] == row["id"]; });
            if (existing != profiles.end()) {
                if (!merge) {
                    pg_error(res, 409, "23505", "duplicate key value violates unique constraint \"profiles_pkey\"");
                    return 0;
                }
                const json role = (*existing)["role"];  // a user's own write never changes their role
                for (auto& [key, value] : row.items()) (*existing)[key] = value;
                (*existing)["role"] = role;
            } else {
                if (row.value("role", "worker") != "worker") {
                    rls_refused(res, "profiles");
                    return 0;
                }
                json fresh = row;
                fresh["role"] = "worker";
                if (!fresh.contains("avatar_url")) fresh["avatar_url"] = nullptr;
                profiles.push_back(fresh);
            }
        }
        answer_written(req, res, 201, *rows);
        return 0;
    });
}

void refresh_tokens(FakeState& state, const httplib::Request& req, httplib::Response& res) {
    const std::string key = state.locked([](FakeData& d) { return d.publishable_key; });
    if (req.get_header_value("apikey") != key) {
        route::reply_json(res, 401, {{"message", "No API key found in request"}});
        return;
    }
    if (req.get_param_value("grant_type") != "refresh_token") {
        route::reply_json(res, 400, {{"code", 400}, {"error_code", "validation_failed"}, {"msg", "unsupported_grant_type"}});
        return;
    }
    json body = json::parse(req.body, nullptr, false);
    std::string refresh_token =
        body.is_object() && body.contains("refresh_token") && body["refresh_token"].is_string() ? body["refresh_token"]
                                                                                                : "";
    auto issued = refresh_token.empty() ? std::nullopt : state.refresh(Peer::Backend, refresh_token);
    if (!issued) {
        route::reply_json(res, 400, {{"code", 400}, {"error_code", "refresh_token_not_found"}, {"msg", "Invalid Refresh Token: Refresh Token Not Found"}});
        return;
    }
    auto user = state.user_of_access_token(Peer::Backend, issued->access_token);
    json answer = {{"access_token", issued->access_token},
                   {"token_type", "bearer"},
                   {"expires_in", issued->expires_in},
                   {"expires_at", std::time(nullptr) + issued->expires_in},
                   {"refresh_token", issued->refresh_token}};
    if (user) answer["user"] = {{"id", user->id}, {"email", user->email}, {"role", "authenticated"}};
    route::reply_json(res, 200, answer);
}

}  // namespace

namespace backend_rest {

void add_team(FakeState& state, const std::string& team_id, const std::string& name, const std::string& owner_id) {
    state.locked([&](FakeData& d) {
        table_of(d, "teams").push_back({{"id", team_id}, {"name", name}, {"created_by", owner_id}, {"created_at", now_text()}});
        table_of(d, "team_members")
            .push_back({{"id", route::random_token("member-")}, {"team_id", team_id}, {"user_id", owner_id}, {"role", "owner"}, {"joined_at", now_text()}, {"invited_by", nullptr}});
        return 0;
    });
}

void add_invitation(FakeState& state, const Invitation& invitation) {
    state.locked([&](FakeData& d) {
        table_of(d, "invitations")
            .push_back({{"id", route::random_token("inv-")},
                        {"token", invitation.token},
                        {"team_id", invitation.team_id},
                        {"email", invitation.email ? json(*invitation.email) : json(nullptr)},
                        {"created_by", invitation.created_by},
                        {"created_at", now_text()},
                        {"expires_at", invitation.expires_at},
                        {"used_at", invitation.used_at ? json(*invitation.used_at) : json(nullptr)},
                        {"used_by", nullptr}});
        return 0;
    });
}

void remove_member(FakeState& state, const std::string& team_id, const std::string& user_id) {
    state.locked([&](FakeData& d) {
        auto& members = table_of(d, "team_members");
        for (auto it = members.begin(); it != members.end();) {
            if (it->value("team_id", "") == team_id && it->value("user_id", "") == user_id) it = members.erase(it);
            else ++it;
        }
        return 0;
    });
}

nlohmann::json rows(FakeState& state, const std::string& table) {
    return state.locked([&](FakeData& d) { return table_of(d, table); });
}

}  // namespace backend_rest

void add_backend_rest_routes(httplib::Server& server, State& state) {
    server.Post("/auth/v1/token", [&state](const httplib::Request& req, httplib::Response& res) {
        if (req.get_param_value("grant_type") == "pkce") exchange_auth_code(state, req, res);
        else refresh_tokens(state, req, res);
    });
    server.Post("/rest/v1/work_sessions", [&state](const httplib::Request& req, httplib::Response& res) {
        insert_upload("work_sessions",
                      {"user_id", "session_date", "duration_seconds", "summary", "category_breakdown", "jira_breakdown"},
                      state, req, res);
    });
    server.Post("/rest/v1/activity_reports", [&state](const httplib::Request& req, httplib::Response& res) {
        insert_upload("activity_reports", {"user_id", "category", "description", "duration_seconds"}, state, req, res);
    });
    server.Post("/rest/v1/team_members", [&state](const httplib::Request& req, httplib::Response& res) {
        insert_membership(state, req, res);
    });
    server.Patch("/rest/v1/invitations", [&state](const httplib::Request& req, httplib::Response& res) {
        mark_invitations(state, req, res);
    });
    server.Post("/rest/v1/profiles", [&state](const httplib::Request& req, httplib::Response& res) {
        upsert_profile(state, req, res);
    });
    server.Get(R"(/rest/v1/([a-z_]+))", [&state](const httplib::Request& req, httplib::Response& res) {
        const std::string table = req.matches[1];
        if (!kTables.count(table))
            return pg_error(res, 404, "PGRST205", "Could not find the table 'public." + table + "' in the schema cache");
        read_rows(table, state, req, res);
    });
}

}  // namespace qm::fakes
