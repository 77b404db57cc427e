// The team backend's auth interface (the Supabase auth service): the user of an
// access token, and the browser sign-in. With a PKCE challenge the sign-in hands an
// auth code back in the query of the redirect address, which the token endpoint
// exchanges once, within the flow state's lifetime, for the verifier of that
// challenge; without one it hands the tokens back in the fragment.
#include <arpa/inet.h>
#include <openssl/rand.h>

#include <algorithm>
#include <regex>
#include <stdexcept>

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

nlohmann::json user_json(const FakeUser& user) {
    return {{"id", user.id},
            {"aud", "authenticated"},
            {"role", "authenticated"},
            {"email", user.email},
            {"app_metadata", {{"provider", "google"}, {"providers", {"google"}}}},
            {"user_metadata", metadata_of(user)}};
}

// An error of the auth service, and its body (without an API version header).
struct AuthError {
    int status;
    const char* error_code;
    std::string msg;
};
void reply_auth_error(httplib::Response& res, const AuthError& error) {
    route::reply_json(res, error.status, {{"code", error.status}, {"error_code", error.error_code}, {"msg", error.msg}});
}

// Auth codes are UUIDs (version 4).
std::string random_uuid() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("RAND_bytes failed");
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 15];
    }
    return out;
}

// The PKCE parameters of an authorization request as the auth service checks them:
// both or neither, the method "s256" or "plain" in any case, the challenge 43 to 128
// unreserved characters. The error message when they fail.
std::optional<std::string> pkce_params_refused(const std::string& challenge, std::string& method) {
    if (challenge.empty() != method.empty()) return "PKCE flow requires code_challenge_method and code_challenge";
    if (challenge.empty()) return std::nullopt;
    std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::tolower(c); });
    if (method != "s256" && method != "plain") return "code challenge method not supported";
    static const std::regex pattern("^[A-Za-z0-9._~-]{43,128}$");
    if (!std::regex_match(challenge, pattern)) return "code challenge does not match the required pattern";
    return std::nullopt;
}

// The redirect address with one more query pair (before any fragment).
std::string with_query(const std::string& address, const std::string& pair) {
    auto hash = address.find('#');
    std::string base = address.substr(0, hash);
    std::string fragment = hash == std::string::npos ? "" : address.substr(hash);
    return base + (base.find('?') == std::string::npos ? "?" : "&") + pair + fragment;
}

}  // namespace

void exchange_auth_code(State& state, const httplib::Request& req, httplib::Response& res) {
    if (!has_api_key(req, state)) {
        route::reply_json(res, 401, {{"message", "No API key found in request"}});
        return;
    }
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        reply_auth_error(res, {400, "bad_json", "Could not parse request body as JSON"});
        return;
    }
    auto text = [&body](const char* key) {
        auto it = body.find(key);
        return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string code = text("auth_code");
    const std::string verifier = text("code_verifier");
    if (code.empty() || verifier.empty()) {
        reply_auth_error(res, {400, "validation_failed", "invalid request: both auth code and code verifier should be non-empty"});
        return;
    }
    // clang-format off
    static const AuthError kNotFound{404, "flow_state_not_found", "invalid flow state, no valid flow state found"};
    static const AuthError kExpired{422, "flow_state_expired", "invalid flow state, flow state has expired"};
    static const AuthError kBadVerifier{400, "bad_code_verifier", "code challenge does not match previously saved code verifier"};
    // clang-format on
    std::string user_id;
    const AuthError* refused = state.locked([&](FakeData& d) -> const AuthError* {
        auto it = d.flow_states.find(code);
        if (it == d.flow_states.end() || it->second.used) return &kNotFound;
        auto& flow = it->second;
        if (std::chrono::system_clock::now() > flow.created_at + d.flow_state_lifetime) return &kExpired;
        // A wrong verifier leaves the flow state as it is: the right one still works.
        std::string expected = flow.method == "plain" ? verifier : route::s256_challenge(verifier);
        if (expected != flow.challenge) return &kBadVerifier;
        flow.used = true;
        user_id = flow.user_id;
        return nullptr;
    });
    if (refused) {
        reply_auth_error(res, *refused);
        return;
    }
    auto tokens = state.issue_tokens(Peer::Backend, user_id);
    auto user = state.user_of_access_token(Peer::Backend, tokens.access_token);
    nlohmann::json answer = {{"access_token", tokens.access_token},
                             {"token_type", "bearer"},
                             {"expires_in", tokens.expires_in},
                             {"expires_at", std::time(nullptr) + tokens.expires_in},
                             {"refresh_token", tokens.refresh_token},
                             {"user", user ? user_json(*user) : nlohmann::json(nullptr)}};
    route::reply_json(res, 200, answer);
}

void add_backend_auth_routes(httplib::Server& server, State& state) {
    server.Get("/auth/v1/user", [&state](const httplib::Request& req, httplib::Response& res) {
        if (!has_api_key(req, state)) {
            route::reply_json(res, 401, {{"message", "No API key found in request"}});
            return;
        }
        auto token = route::bearer(req);
        auto user = token ? state.user_of_access_token(Peer::Backend, *token) : std::nullopt;
        if (!user) {
            reply_auth_error(res, {401, "bad_jwt", "invalid JWT: unable to parse or verify signature"});
            return;
        }
        route::reply_json(res, 200, user_json(*user));
    });

    // The browser sign-in: after the identity provider the backend redirects to
    // redirect_to (the Site URL when it fails the allow-list, as the real service
    // does). With a PKCE challenge the redirect carries "?code=" and the flow state
    // keeps the challenge; an error goes into both the query and the fragment.
    // Without one the session (or the error) goes into the fragment.
    server.Get("/auth/v1/authorize", [&state](const httplib::Request& req, httplib::Response& res) {
        std::string provider = req.get_param_value("provider");
        std::string asked_for = req.get_param_value("redirect_to");
        std::string challenge = req.get_param_value("code_challenge");
        std::string method = req.get_param_value("code_challenge_method");
        if (auto refused = pkce_params_refused(challenge, method)) {
            reply_auth_error(res, {400, "validation_failed", *refused});
            return;
        }
        if (provider != "google") {
            reply_auth_error(res, {400, "validation_failed", "Unsupported provider: provider is not enabled"});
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
        const bool pkce = !challenge.empty();
        if (!error.empty()) {
            std::string pairs = "error=" + route::encode(error) +
                                "&error_code=403&error_description=" + route::encode("The user denied access");
            res.set_redirect(pkce ? with_query(redirect_to.substr(0, redirect_to.find('#')), pairs) + "#" + pairs
                                  : redirect_to + "#" + pairs);
            return;
        }
        if (pkce) {
            std::string code = random_uuid();
            state.locked([&](FakeData& d) {
                d.flow_states[code] = {challenge, method, user_id, std::chrono::system_clock::now(), false};
                return 0;
            });
            res.set_redirect(with_query(redirect_to, "code=" + code));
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
