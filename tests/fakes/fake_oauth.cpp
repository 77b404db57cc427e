// OAuth 2.0 authorization servers of Atlassian and Linear (RFC 6749): an
// authorization page that "signs in" the arranged person and redirects with a code,
// and a token endpoint for the authorization_code grant, with the PKCE check of
// RFC 7636 (S256 only), and for the refresh_token grant.
#include "fakes/fake_routes.hpp"

namespace qm::fakes {
namespace {

std::string base64_decode(const std::string& in) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    int bits = 0, buffer = 0;
    for (char c : in) {
        int v = value(c);
        if (v < 0) break;
        buffer = (buffer << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

nlohmann::json oauth_error(const std::string& error, const std::string& description) {
    return {{"error", error}, {"error_description", description}};
}

// RFC 6749 section 2.3.1: HTTP Basic with the form-encoded id and secret, or the
// client_id (and client_secret) in the form. Answers the client id, or nothing after
// answering 401 itself.
std::optional<std::string> authenticate_client(const httplib::Request& req, const httplib::Params& form,
                                               httplib::Response& res, State& state, Peer peer) {
    std::string id, secret;
    bool has_secret = false;
    std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Basic ", 0) == 0) {
        std::string pair = base64_decode(auth.substr(6));
        auto colon = pair.find(':');
        if (colon == std::string::npos) {
            route::reply_json(res, 401, oauth_error("invalid_client", "Malformed basic credentials"));
            return std::nullopt;
        }
        id = httplib::detail::decode_url(pair.substr(0, colon), true);
        secret = httplib::detail::decode_url(pair.substr(colon + 1), true);
        has_secret = true;
    } else {
        auto it = form.find("client_id");
        if (it != form.end()) id = it->second;
        auto s = form.find("client_secret");
        if (s != form.end()) {
            secret = s->second;
            has_secret = true;
        }
    }
    bool ok = state.locked([&](FakeData& d) {
        for (const auto& client : d.clients[peer]) {
            if (client.client_id != id) continue;
            if (!client.secret) return true;
            return has_secret && secret == *client.secret;
        }
        return false;
    });
    if (!ok) {
        route::reply_json(res, 401, oauth_error("invalid_client", "Client authentication failed"));
        return std::nullopt;
    }
    return id;
}

void reply_tokens(httplib::Response& res, const IssuedTokens& tokens) {
    nlohmann::json body = {{"access_token", tokens.access_token},
                           {"token_type", "Bearer"},
                           {"expires_in", tokens.expires_in},
                           {"scope", "read"}};
    if (!tokens.refresh_token.empty()) body["refresh_token"] = tokens.refresh_token;
    res.set_header("Cache-Control", "no-store");
    route::reply_json(res, 200, body);
}

void add_authorize(httplib::Server& server, State& state, Peer peer, const std::string& path) {
    server.Get(path, [&state, peer](const httplib::Request& req, httplib::Response& res) {
        AuthorizeRequest recorded{peer, req.target, {}};
        // Keep the parameters in the order they came, decoded.
        auto query = req.target.find('?') == std::string::npos ? std::string() : req.target.substr(req.target.find('?') + 1);
        size_t start = 0;
        while (start <= query.size() && !query.empty()) {
            size_t end = query.find('&', start);
            if (end == std::string::npos) end = query.size();
            std::string piece = query.substr(start, end - start);
            auto eq = piece.find('=');
            recorded.params.emplace_back(httplib::detail::decode_url(piece.substr(0, eq), true),
                                         eq == std::string::npos ? "" : httplib::detail::decode_url(piece.substr(eq + 1), true));
            start = end + 1;
        }
        state.locked([&](FakeData& d) {
            d.authorize_requests.push_back(recorded);
            return 0;
        });

        std::string client_id = req.get_param_value("client_id");
        std::string redirect_uri = req.get_param_value("redirect_uri");
        bool known = state.locked([&](FakeData& d) {
            for (const auto& c : d.clients[peer]) {
                if (c.client_id == client_id) return true;
            }
            return false;
        });
        // Without a known client or a redirect address there is nowhere safe to
        // redirect to: the page shows the error itself (RFC 6749 section 4.1.2.1).
        if (!known || redirect_uri.empty()) {
            res.status = 400;
            res.set_content("<html><body>Invalid client or redirect_uri</body></html>", "text/html");
            return;
        }
        std::string state_param = req.get_param_value("state");
        auto redirect_error = [&](const std::string& error, const std::string& description) {
            res.set_redirect(redirect_uri + "?error=" + route::encode(error) + "&error_description=" +
                             route::encode(description) + "&state=" + route::encode(state_param));
        };
        if (req.get_param_value("response_type") != "code") {
            redirect_error("unsupported_response_type", "response_type must be code");
            return;
        }
        std::string challenge = req.get_param_value("code_challenge");
        if (challenge.empty() || req.get_param_value("code_challenge_method") != "S256") {
            redirect_error("invalid_request", "PKCE with S256 is required");
            return;
        }
        auto [error, user_id] = state.locked([&](FakeData& d) {
            auto e = d.authorize_error.find(peer);
            return std::pair(e == d.authorize_error.end() ? std::string() : e->second, d.login_user[peer]);
        });
        if (!error.empty()) {
            redirect_error(error, "The user denied the request");
            return;
        }
        std::string code = route::random_token(std::string(peer_name(peer)) + "-code-");
        state.locked([&](FakeData& d) {
            d.codes[code] = {peer, client_id, redirect_uri, challenge, user_id, false};
            return 0;
        });
        res.set_redirect(redirect_uri + "?code=" + route::encode(code) + "&state=" + route::encode(state_param));
    });
}

void add_token(httplib::Server& server, State& state, Peer peer, const std::string& path) {
    server.Post(path, [&state, peer](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0) {
            route::reply_json(res, 400, oauth_error("invalid_request", "Expected a form body"));
            return;
        }
        auto form = route::parse_form(req.body);
        auto field = [&form](const char* name) {
            auto it = form.find(name);
            return it == form.end() ? std::string() : it->second;
        };
        auto client_id = authenticate_client(req, form, res, state, peer);
        if (!client_id) return;
        std::string grant = field("grant_type");
        if (grant == "authorization_code") {
            std::string code = field("code");
            std::string verifier = field("code_verifier");
            auto outcome = state.locked([&](FakeData& d) -> std::optional<std::string> {
                auto it = d.codes.find(code);
                if (it == d.codes.end() || it->second.used || it->second.peer != peer) return std::nullopt;
                auto& c = it->second;
                // A code is used at most once, even when the exchange fails.
                c.used = true;
                if (c.client_id != *client_id || c.redirect_uri != field("redirect_uri")) return std::nullopt;
                if (verifier.size() < 43 || verifier.size() > 128) return std::nullopt;
                if (route::s256_challenge(verifier) != c.challenge) return std::nullopt;
                return c.user_id;
            });
            if (!outcome) {
                route::reply_json(res, 400, oauth_error("invalid_grant", "Invalid authorization code or code_verifier"));
                return;
            }
            reply_tokens(res, state.issue_tokens(peer, *outcome));
        } else if (grant == "refresh_token") {
            auto tokens = state.refresh(peer, field("refresh_token"));
            if (!tokens) {
                route::reply_json(res, 403, oauth_error("unauthorized_client", "refresh_token is invalid"));
                return;
            }
            reply_tokens(res, *tokens);
        } else {
            route::reply_json(res, 400, oauth_error("unsupported_grant_type", "Unsupported grant_type"));
        }
    });
}

}  // namespace

void add_oauth_routes(httplib::Server& server, State& state) {
    add_authorize(server, state, Peer::Atlassian, "/atlassian-auth/authorize");
    add_token(server, state, Peer::Atlassian, "/atlassian-auth/oauth/token");
    add_authorize(server, state, Peer::Linear, "/linear-web/oauth/authorize");
    add_token(server, state, Peer::Linear, "/linear-api/oauth/token");
}

}  // namespace qm::fakes
