// A small JSON control interface under "/_fake/" so that tests of the real binary,
// which run the fakes as a separate program, can arrange and inspect the state.
#include "fakes/fake_routes.hpp"

namespace qm::fakes {
namespace {

std::optional<Peer> parse_peer(const nlohmann::json& body) {
    std::string name = body.value("peer", "");
    for (Peer p : {Peer::Backend, Peer::Atlassian, Peer::Linear}) {
        if (name == peer_name(p)) return p;
    }
    return std::nullopt;
}

std::optional<Fault> parse_fault(const std::string& name) {
    if (name == "401") return Fault::Unauthorized;
    if (name == "500") return Fault::ServerError;
    if (name == "malformed") return Fault::MalformedJson;
    if (name == "slow") return Fault::Slow;
    if (name == "late") return Fault::LateAnswer;
    if (name == "504-after-commit") return Fault::GatewayTimeoutAfterCommit;
    if (name == "cut-after-commit") return Fault::CutShortAfterCommit;
    return std::nullopt;
}

// Runs fn with the JSON body, answering 400 for a body that is not an object.
template <typename Fn>
httplib::Server::Handler with_body(Fn fn) {
    return [fn](const httplib::Request& req, httplib::Response& res) {
        nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
        if (!body.is_object()) return route::reply_json(res, 400, {{"error", "expected a JSON object"}});
        fn(body, res);
    };
}

}  // namespace

void add_control_routes(httplib::Server& server, State& state) {
    server.Post("/_fake/users", with_body([&state](const nlohmann::json& b, httplib::Response& res) {
                    FakeUser user{b.value("id", ""), b.value("email", ""), b.value("name", ""), std::nullopt, std::nullopt};
                    if (b.contains("avatar") && b["avatar"].is_string()) user.avatar = b["avatar"];
                    if (b.contains("user_metadata")) user.backend_metadata = b["user_metadata"];
                    state.add_user(user);
                    route::reply_json(res, 200, {{"ok", true}});
                }));
    server.Post("/_fake/tokens", with_body([&state](const nlohmann::json& b, httplib::Response& res) {
                    auto peer = parse_peer(b);
                    if (!peer) return route::reply_json(res, 400, {{"error", "unknown peer"}});
                    auto tokens = state.issue_tokens(*peer, b.value("user_id", ""));
                    route::reply_json(res, 200, {{"access_token", tokens.access_token}, {"refresh_token", tokens.refresh_token}, {"expires_in", tokens.expires_in}});
                }));
    server.Get("/_fake/tokens", [&state](const httplib::Request&, httplib::Response& res) {
        route::reply_json(res, 200, state.issued_token_values());
    });
    server.Post("/_fake/expire", with_body([&state](const nlohmann::json& b, httplib::Response& res) {
                    auto peer = parse_peer(b);
                    if (!peer) return route::reply_json(res, 400, {{"error", "unknown peer"}});
                    state.expire_access_tokens(*peer);
                    route::reply_json(res, 200, {{"ok", true}});
                }));
    server.Post("/_fake/fault", with_body([&state](const nlohmann::json& b, httplib::Response& res) {
                    auto fault = parse_fault(b.value("fault", ""));
                    if (!fault || !b.contains("path")) return route::reply_json(res, 400, {{"error", "need path and fault"}});
                    state.inject(b["path"], *fault, b.value("times", -1));
                    route::reply_json(res, 200, {{"ok", true}});
                }));
    server.Delete("/_fake/faults", [&state](const httplib::Request&, httplib::Response& res) {
        state.clear_faults();
        route::reply_json(res, 200, {{"ok", true}});
    });
    server.Post("/_fake/login_user", with_body([&state](const nlohmann::json& b, httplib::Response& res) {
                    auto peer = parse_peer(b);
                    if (!peer) return route::reply_json(res, 400, {{"error", "unknown peer"}});
                    state.set_login_user(*peer, b.value("user_id", ""));
                    route::reply_json(res, 200, {{"ok", true}});
                }));
    server.Post("/_fake/authorize_error", with_body([&state](const nlohmann::json& b, httplib::Response& res) {
                    auto peer = parse_peer(b);
                    if (!peer) return route::reply_json(res, 400, {{"error", "unknown peer"}});
                    std::optional<std::string> error;
                    if (b.contains("error") && b["error"].is_string()) error = b["error"];
                    state.set_authorize_error(*peer, error);
                    route::reply_json(res, 200, {{"ok", true}});
                }));
    server.Get("/_fake/requests", [&state](const httplib::Request&, httplib::Response& res) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& r : state.requests()) {
            if (r.path.rfind("/_fake/", 0) == 0) continue;
            nlohmann::json headers = nlohmann::json::object();
            for (const auto& [name, value] : r.headers) headers[name] = value;
            out.push_back({{"method", r.method}, {"path", r.path}, {"target", r.target}, {"headers", headers}, {"body", r.body}});
        }
        route::reply_json(res, 200, out);
    });
}

}  // namespace qm::fakes
