// The OAuth 2.0 client of the trackers' sign-ins: the authorization address of the
// authorization-code grant with PKCE and the code exchange (RFC 6749 section 4.1,
// RFC 7636).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace qm::oauth {

struct OAuthClient {
    std::string client_id;
    std::optional<std::string> secret;  // HTTP Basic at the token endpoint whenever present
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::string redirect_uri;
};

// The authorization endpoint with, in this order, "response_type" = "code",
// "client_id", "state", "code_challenge", "code_challenge_method" = "S256",
// "redirect_uri", "scope" (the scopes joined by single spaces) and then extra, all
// form-urlencoded (a space becomes "+").
std::string authorization_url(const OAuthClient& client, const std::string& state, const std::string& challenge,
                              const std::vector<std::string>& scopes,
                              const std::vector<std::pair<std::string, std::string>>& extra = {});

struct TokenAnswer {
    std::string access_token;
    std::optional<std::string> refresh_token;
};

// Exchanges an authorization code at the token endpoint (form fields "grant_type",
// "code", "code_verifier", "redirect_uri"; the client authenticated by HTTP Basic
// with the form-encoded id and secret, or by "client_id" in the form), asking for
// JSON and following no redirect. The failure text says what went wrong over one or
// more lines and never holds the code, the verifier, the secret or the answer's body.
// A token over its bound (core/limits.hpp) is refused.
Result<TokenAnswer> exchange_code(const OAuthClient& client, const std::string& code, const std::string& verifier);

// "Basic " + base64(form_escape(id) ":" form_escape(secret)) (RFC 6749 section 2.3.1).
std::string basic_authorization(const std::string& id, const std::string& secret);

}  // namespace qm::oauth
