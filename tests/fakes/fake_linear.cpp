// Linear's GraphQL interface: the viewer and the viewer's assigned issues, with the
// state-type filter of the open-issue query ("nin" of state types).
#include <regex>

#include "fakes/fake_routes.hpp"

namespace qm::fakes {
namespace {

void graphql_error(httplib::Response& res, int status, const std::string& message, const std::string& code) {
    route::reply_json(res, status, {{"errors", {{{"message", message}, {"extensions", {{"code", code}}}}}}});
}

}  // namespace

void add_linear_routes(httplib::Server& server, State& state) {
    server.Post("/linear-api/graphql", [&state](const httplib::Request& req, httplib::Response& res) {
        auto token = route::bearer(req);
        auto user = token ? state.user_of_access_token(Peer::Linear, *token) : std::nullopt;
        if (!user) return graphql_error(res, 401, "Authentication required, not authenticated", "AUTHENTICATION_ERROR");
        nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("query") || !body["query"].is_string())
            return graphql_error(res, 400, "Must provide query string.", "GRAPHQL_PARSE_FAILED");
        std::string query = body["query"];
        if (query.find("viewer") == std::string::npos)
            return graphql_error(res, 400, "Cannot query field on type Query", "GRAPHQL_VALIDATION_FAILED");

        if (query.find("assignedIssues") != std::string::npos) {
            size_t first = 50;
            std::smatch m;
            if (std::regex_search(query, m, std::regex(R"(first:\s*(\d+))"))) first = std::stoul(m[1]);
            std::vector<std::string> excluded;
            if (std::regex_search(query, m, std::regex(R"(nin:\s*\[([^\]]*)\])"))) {
                std::string list = m[1];
                std::regex item(R"re("([a-z]+)")re");
                for (auto it = std::sregex_iterator(list.begin(), list.end(), item); it != std::sregex_iterator(); ++it)
                    excluded.push_back((*it)[1]);
            }
            nlohmann::json nodes = nlohmann::json::array();
            state.locked([&](FakeData& d) {
                for (const auto& issue : d.linear_issues) {
                    if (issue.assignee_id != user->id || nodes.size() >= first) continue;
                    if (std::find(excluded.begin(), excluded.end(), issue.state_type) != excluded.end()) continue;
                    nodes.push_back(issue.node);
                }
                return 0;
            });
            route::reply_json(res, 200, {{"data", {{"viewer", {{"assignedIssues", {{"nodes", nodes}}}}}}}});
            return;
        }
        nlohmann::json viewer = {{"id", user->id}, {"name", user->name}, {"email", user->email}, {"avatarUrl", user->avatar ? nlohmann::json(*user->avatar) : nlohmann::json(nullptr)}};
        route::reply_json(res, 200, {{"data", {{"viewer", viewer}}}});
    });
}

}  // namespace qm::fakes
