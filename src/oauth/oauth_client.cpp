#include "oauth/oauth_client.hpp"

#include "core/json.hpp"
#include "core/limits.hpp"
#include "core/text.hpp"
#include "http/form.hpp"
#include "http/http.hpp"
#include "oauth/pkce.hpp"

namespace qm::oauth {

std::string authorization_url(const OAuthClient& client, const std::string& state, const std::string& challenge,
                              const std::vector<std::string>& scopes,
                              const std::vector<std::pair<std::string, std::string>>& extra) {
    std::string scope;
    for (const auto& s : scopes) scope += (scope.empty() ? "" : " ") + s;
    // clang-format off
    std::vector<std::pair<std::string, std::string>> params = {
        {"response_type", "code"},         {"client_id", client.client_id},
        {"state", state},                  {"code_challenge", challenge},
        {"code_challenge_method", "S256"}, {"redirect_uri", client.redirect_uri},
        {"scope", scope},
    };
    // clang-format on
    params.insert(params.end(), extra.begin(), extra.end());
    char joiner = client.authorization_endpoint.find('?') == std::string::npos ? '?' : '&';
    return client.authorization_endpoint + joiner + http::form_encode(params);
}

std::string basic_authorization(const std::string& id, const std::string& secret) {
    return "Basic " + base64(http::form_escape(id) + ":" + http::form_escape(secret));
}

Result<TokenAnswer> exchange_code(const OAuthClient& client, const std::string& code, const std::string& verifier) {
    std::vector<std::pair<std::string, std::string>> form = {
        {"grant_type", "authorization_code"},
        {"code", code},
        {"code_verifier", verifier},
        {"redirect_uri", client.redirect_uri},
    };
    http::Request request;
    request.method = "POST";
    request.url = client.token_endpoint;
    request.content_type = "application/x-www-form-urlencoded";
    request.headers.emplace_back("Accept", "application/json");
    request.follow_redirects = false;
    if (client.secret) {
        request.headers.emplace_back("Authorization", basic_authorization(client.client_id, *client.secret));
    } else {
        form.emplace_back("client_id", client.client_id);
    }
    request.body = http::form_encode(form);
    std::vector<std::string> secrets = {code, verifier, client.secret.value_or("")};

    // The transport's and the decoder's texts quote neither the request nor the
    // answer; only the service's own words can echo what was sent.
    auto response = http::send(request);
    if (!response) return fail("Request failed\n  " + response.error());
    auto body = response->json_body();
    if (!response->ok()) {
        // An error answer of the token service (RFC 6749 section 5.2): its code and
        // description, never the raw body.
        std::string text = "Server returned error response (" + response->status_text() + ")";
        if (body && body->is_object()) {
            std::string error = text_at(*body, "error").value_or("");
            std::string description = text_at(*body, "error_description").value_or("");
            if (!error.empty()) text += "\n  error: " + redact(error, secrets);
            if (!description.empty()) text += "\n  description: " + redact(description, secrets);
        }
        text += "\n  url: " + client.token_endpoint;
        return fail(text);
    }
    if (!body) return fail("Failed to parse server response\n  " + body.error());
    if (text_at(*body, "access_token").value_or("").empty())
        return fail("Failed to parse server response\n  no access_token in the token answer");
    TokenAnswer answer;
    answer.access_token = *text_at(*body, "access_token");
    answer.refresh_token = text_at(*body, "refresh_token");
    // Refused here, before any caller stores it: no real token comes near the bound.
    auto bounded = limits::check_lengths({{"the access token", answer.access_token, limits::kTokenBytes},
                                          {"the refresh token", answer.refresh_token.value_or(""), limits::kTokenBytes}});
    if (!bounded) return fail(bounded.error());
    return answer;
}

}  // namespace qm::oauth
