// The routes of the fake services, one file per peer, and the small helpers they
// share. Each add_* function registers its peer's paths on the one server.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/fake_services.hpp"

namespace qm::fakes {

using State = FakeState;

void add_backend_auth_routes(httplib::Server& server, State& state);  // "/auth/v1/user", "/auth/v1/authorize"
void add_oauth_routes(httplib::Server& server, State& state);         // Atlassian and Linear authorization servers
void add_atlassian_routes(httplib::Server& server, State& state);     // accessible resources, /me, Jira REST
void add_linear_routes(httplib::Server& server, State& state);        // GraphQL
// The backend's REST data interface ("/rest/v1/...") and its token endpoint
// ("/auth/v1/token": the refresh here, the PKCE grant through exchange_auth_code).
void add_backend_rest_routes(httplib::Server& server, State& state);
// The backend's PKCE code exchange ("/auth/v1/token?grant_type=pkce").
void exchange_auth_code(State& state, const httplib::Request& req, httplib::Response& res);
void add_control_routes(httplib::Server& server, State& state);  // "/_fake/..." for tests of the real binary

namespace route {

void reply_json(httplib::Response& res, int status, const nlohmann::json& body);
// The token of "Authorization: Bearer <token>", or nothing.
std::optional<std::string> bearer(const httplib::Request& req);
// The person of the request's bearer token at peer; answers 401 itself when there is none.
std::optional<FakeUser> authorize(const httplib::Request& req, httplib::Response& res, State& state, Peer peer);
// Name/value pairs of a form body or query text, decoded.
httplib::Params parse_form(const std::string& text);
std::string encode(const std::string& text);
std::string random_token(const std::string& prefix);
// RFC 7636 S256: BASE64URL(SHA256(ASCII(verifier))) without padding.
std::string s256_challenge(const std::string& verifier);

}  // namespace route
}  // namespace qm::fakes
