// The team backend's auth interface: the user of an access token, and the browser
// sign-in that hands the tokens back in the fragment of the redirect address.
#include <arpa/inet.h>

#include <algorithm>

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

// The host of an absolute address, lower-case, IPv6 without its brackets; empty
// when there is none.
std::string host_of(const std::string& url) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos) return {};
    std::string authority = url.substr(scheme + 3, url.find_first_of("/?#", scheme + 3) - scheme - 3);
    authority = authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
    std::string host;
    if (authority.starts_with("[")) host = authority.substr(1, authority.find(']') - 1);
    else host = authority.substr(0, authority.find(':'));
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    return host;
}

bool is_loopback_ip(const std::string& host) {
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The auth service's rule for redirect_to: an address on the Site URL's host or on
// a literal loopback IP goes through; any other must equal an allow-list entry
// whole, without its fragment ("localhost" is a name, not a loopback IP). The fake
// knows no wildcard entries, so it accepts no more than the real service does.
bool redirect_allowed(const std::string& redirect_to, const FakeData& d) {
    std::string host = host_of(redirect_to);
    if (host.empty()) return false;
    if (host == host_of(d.site_url) || is_loopback_ip(host)) return true;
    std::string without_fragment = redirect_to.substr(0, redirect_to.find('#'));
    return std::find(d.redirect_allow_list.begin(), d.redirect_allow_list.end(), without_fragment) !=
           d.redirect_allow_list.end();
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
    // redirect_to with the session in the fragment (or an error there); a redirect_to
    // that fails the allow-list gets the Site URL instead, as the real service does.
    server.Get("/auth/v1/authorize", [&state](const httplib::Request& req, httplib::Response& res) {
        std::string provider = req.get_param_value("provider");
        std::string asked_for = req.get_param_value("redirect_to");
        if (provider != "google") {
            route::reply_json(res, 400, {{"code", 400}, {"error_code", "validation_failed"}, {"msg", "Unsupported provider: provider is not enabled"}});
            return;
        }
        std::string redirect_to = state.locked([&](FakeData& d) {
            d.authorize_requests.push_back({Peer::Backend, req.target, {{"provider", provider}, {"redirect_to", asked_for}}});
            return redirect_allowed(asked_for, d) ? asked_for : d.site_url;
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
