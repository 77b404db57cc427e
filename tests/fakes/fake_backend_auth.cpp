// The team backend's auth interface: the user of an access token, and the browser
// sign-in that hands the tokens back in the fragment of the redirect address.
#include "fakes/fake_routes.hpp"

namespace qm::fakes {
namespace {

bool has_api_key(const httplib::Request& req, State& state) {
    std::string key = state.locked([](FakeData& d) { return d.publishable_key; });
    return req.get_header_value("apikey") == key;
}

nlohmann::json metadata_of(const FakeUser& user) {
    if (user.backend_metadata) return *user.backend_metadata;
    nlohmann::json meta = nlohmann::json::object();
    if (!user.name.empty()) {
        meta["full_name"] = user.name;
        meta["name"] = user.name;
    }
    if (user.avatar) meta["avatar_url"] = *user.avatar;
    if (!user.email.empty()) meta["email"] = user.email;
    return meta;
}

}  // namespace

void add_backend_auth_routes(httplib::Server& server, State& state) {
    server.Get("/auth/v1/user", [&state](const httplib::Request& req, httplib::Response& res) {
        if (!has_api_key(req, state)) {
            route::reply_json(res, 401, {{"message", "No API key found in request"}});
            return;
        }
        auto token = route::bearer(req);
        auto user = token ? state.user_of_access_token(Peer::Backend, *token) : std::nullopt;
        if (!user) {
            route::reply_json(res, 401, {{"code", 401}, {"error_code", "bad_jwt"}, {"msg", "invalid JWT: unable to parse or verify signature"}});
            return;
        }
        nlohmann::json body = {{"id", user->id},
                               {"aud", "authenticated"},
                               {"role", "authenticated"},
                               {"email", user->email},
                               {"app_metadata", {{"provider", "google"}, {"providers", {"google"}}}},
                               {"user_metadata", metadata_of(*user)}};
        route::reply_json(res, 200, body);
    });

    // The browser sign-in: after the identity provider the backend redirects to
    // redirect_to with the session in the fragment (or an error there).
    server.Get("/auth/v1/authorize", [&state](const httplib::Request& req, httplib::Response& res) {
        std::string provider = req.get_param_value("provider");
        std::string redirect_to = req.get_param_value("redirect_to");
        if (provider != "google" || redirect_to.empty()) {
            route::reply_json(res, 400, {{"code", 400}, {"error_code", "validation_failed"}, {"msg", "Unsupported provider: provider is not enabled"}});
            return;
        }
        state.locked([&](FakeData& d) {
            d.authorize_requests.push_back({Peer::Backend, req.target, {{"provider", provider}, {"redirect_to", redirect_to}}});
            return 0;
        });
        auto [error, user_id] = state.locked([](FakeData& d) {
            auto e = d.authorize_error.find(Peer::Backend);
            return std::pair(e == d.authorize_error.end() ? std::string() : e->second, d.login_user[Peer::Backend]);
        });
        if (!error.empty()) {
            res.set_redirect(redirect_to + "#error=" + route::encode(error) +
                             "&error_code=403&error_description=" + route::encode("The user denied access"));
            return;
        }
        auto tokens = state.issue_tokens(Peer::Backend, user_id);
        std::string fragment = "access_token=" + tokens.access_token +
                               "&expires_in=" + std::to_string(tokens.expires_in) + "&provider_token=google-opaque" +
                               "&refresh_token=" + tokens.refresh_token + "&token_type=bearer";
        res.set_redirect(redirect_to + "#" + fragment);
    });
}

}  // namespace qm::fakes
