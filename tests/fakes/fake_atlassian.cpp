// The Atlassian API: the sites a token may reach, the person of a token, and the
// Jira Cloud REST paths the agent uses (JQL search and the current user).
#include "fakes/fake_routes.hpp"

namespace qm::fakes {
namespace {

bool known_site(State& state, const std::string& id) {
    return state.locked([&](FakeData& d) {
        for (const auto& site : d.jira_sites) {
            if (site.id == id) return true;
        }
        return false;
    });
}

void site_not_found(httplib::Response& res) {
    route::reply_json(res, 404, {{"errorMessages", {"No site found for this cloud id."}}, {"errors", nlohmann::json::object()}});
}

}  // namespace

void add_atlassian_routes(httplib::Server& server, State& state) {
    server.Get("/atlassian-api/oauth/token/accessible-resources",
               [&state](const httplib::Request& req, httplib::Response& res) {
                   if (!route::authorize(req, res, state, Peer::Atlassian)) return;
                   nlohmann::json sites = nlohmann::json::array();
                   state.locked([&](FakeData& d) {
                       for (const auto& site : d.jira_sites) {
                           sites.push_back({{"id", site.id},
                                            {"url", "https://" + site.name + ".atlassian.net"},
                                            {"name", site.name},
                                            {"scopes", {"read:jira-work", "read:jira-user"}},
                                            {"avatarUrl", "https://site-admin-avatar-cdn.example/default.png"}});
                       }
                       return 0;
                   });
                   route::reply_json(res, 200, sites);
               });

    server.Get("/atlassian-api/me", [&state](const httplib::Request& req, httplib::Response& res) {
        auto user = route::authorize(req, res, state, Peer::Atlassian);
        if (!user) return;
        nlohmann::json body = {{"account_type", "atlassian"}, {"account_id", user->id}, {"email", user->email}};
        if (!user->name.empty()) body["name"] = user->name;
        if (user->avatar) body["picture"] = *user->avatar;
        body["account_status"] = "active";
        route::reply_json(res, 200, body);
    });

    server.Post(R"(/atlassian-api/ex/jira/([^/]+)/rest/api/3/search/jql)",
                [&state](const httplib::Request& req, httplib::Response& res) {
                    if (!route::authorize(req, res, state, Peer::Atlassian)) return;
                    if (!known_site(state, req.matches[1])) return site_not_found(res);
                    nlohmann::json query = nlohmann::json::parse(req.body, nullptr, false);
                    if (!query.is_object() || !query.contains("jql")) {
                        route::reply_json(res, 400, {{"errorMessages", {"Invalid request payload."}}});
                        return;
                    }
                    size_t max = query.value("maxResults", 50);
                    std::vector<std::string> wanted;
                    if (query.contains("fields") && query["fields"].is_array()) {
                        for (const auto& f : query["fields"]) {
                            if (f.is_string()) wanted.push_back(f);
                        }
                    }
                    nlohmann::json issues = nlohmann::json::array();
                    state.locked([&](FakeData& d) {
                        int n = 10000;
                        for (const auto& issue : d.jira_issues) {
                            ++n;
                            if (issue.done || issues.size() >= max) continue;
                            nlohmann::json fields = issue.fields;
                            if (!wanted.empty() && fields.is_object()) {
                                nlohmann::json kept = nlohmann::json::object();
                                for (const auto& w : wanted) {
                                    if (fields.contains(w)) kept[w] = fields[w];
                                }
                                fields = kept;
                            }
                            issues.push_back({{"id", std::to_string(n)}, {"key", issue.key}, {"fields", fields}});
                        }
                        return 0;
                    });
                    route::reply_json(res, 200, {{"issues", issues}, {"isLast", true}});
                });

    server.Get(R"(/atlassian-api/ex/jira/([^/]+)/rest/api/3/myself)",
               [&state](const httplib::Request& req, httplib::Response& res) {
                   auto user = route::authorize(req, res, state, Peer::Atlassian);
                   if (!user) return;
                   if (!known_site(state, req.matches[1])) return site_not_found(res);
                   nlohmann::json body = {{"accountId", user->id}, {"accountType", "atlassian"}, {"active", true}};
                   if (!user->email.empty()) body["emailAddress"] = user->email;
                   if (!user->name.empty()) body["displayName"] = user->name;
                   if (user->avatar) {
                       body["avatarUrls"] = {{"16x16", *user->avatar + "?s=16"}, {"24x24", *user->avatar + "?s=24"}, {"32x32", *user->avatar + "?s=32"}, {"48x48", *user->avatar}};
                   }
                   route::reply_json(res, 200, body);
               });
}

}  // namespace qm::fakes
