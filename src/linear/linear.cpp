#include "linear/linear.hpp"

#include "core/log.hpp"
#include "http/http.hpp"
#include "oauth/trackers.hpp"
#include "store/records.hpp"
#include "store/store.hpp"

namespace qm::linear {
namespace {

// Sent byte for byte as written.
constexpr const char* kIssuesQuery =
    "{\n"
    R"(        "query": "query { viewer { assignedIssues(first: 50, filter: { state: { type: { nin: [\"completed\", \"canceled\"] } } }) { nodes { id identifier title state { name } } } } }")"
    "\n    }";
constexpr const char* kProfileQuery = R"({"query": "{ viewer { id name email avatarUrl } }"})";

Result<json> post_query(const char* body) {
    auto token = get_linear_token();
    if (!token) return fail(token.error());
    http::Request request;
    request.method = "POST";
    request.url = oauth::linear_api_url() + "/graphql";
    request.bearer_token = *token;
    request.content_type = "application/json";
    request.body = body;
    auto response = http::send(request);
    if (!response) return fail("Linear API error: " + response.error());
    if (!response->ok()) return fail("Linear API failed: " + response->status_text());
    return response->json_body();
}

}  // namespace

ojson to_json(const LinearIssue& issue) {
    ojson out = ojson::object();
    out["id"] = issue.id;
    out["identifier"] = issue.identifier;
    out["title"] = issue.title;
    out["state"] = issue.state;
    return out;
}

ojson to_json(const LinearUser& user) {
    ojson out = ojson::object();
    out["id"] = user.id;
    out["name"] = user.name;
    out["email"] = user.email;
    out["avatar_url"] = optional_json(user.avatar_url);
    return out;
}

Result<std::string> get_linear_token() {
    auto conn = store::get_db_conn();
    if (!conn) return fail(conn.error());
    // Only a record that reads strictly counts, so no other service's token is sent here.
    auto record = store::read_auth_session(*conn);
    if (!record || record->provider != "linear") return fail("Not logged in with Linear");
    return record->access_token;
}

Result<std::vector<LinearIssue>> fetch_linear_tasks() {
    auto answer = post_query(kIssuesQuery);
    if (!answer) return fail(answer.error());
    std::vector<LinearIssue> issues;
    const json* nodes = value_at(*answer, {"data", "viewer", "assignedIssues", "nodes"});
    if (nodes && nodes->is_array()) {
        for (const auto& node : *nodes) {
            issues.push_back({text_at(node, "id").value_or(""), text_at(node, "identifier").value_or(""),
                              text_at(node, "title").value_or(""),
                              text_at(node, {"state", "name"}).value_or("Unknown")});
        }
    }
    log_line("[Linear] Fetched " + std::to_string(issues.size()) + " issues");
    return issues;
}

Result<LinearUser> fetch_linear_profile() {
    auto answer = post_query(kProfileQuery);
    if (!answer) return fail(answer.error());
    // The same viewer as the sign-in's look-up, read the same way.
    oauth::TrackerPerson viewer = oauth::read_person(oauth::linear_tracker(), *answer);
    return LinearUser{viewer.id, viewer.name, viewer.email, viewer.avatar_url};
}

}  // namespace qm::linear
