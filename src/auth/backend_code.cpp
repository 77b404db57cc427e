#include "auth/backend_code.hpp"

#include "backend/backend.hpp"
#include "core/text.hpp"
#include "http/http.hpp"
#include "oauth/callback_listener.hpp"
#include "oauth/oauth_client.hpp"

namespace qm::auth {

std::string backend_authorize_url(const std::string& challenge) {
    return backend::get_supabase_url() +
           "/auth/v1/authorize?provider=google&redirect_to=" + http::percent_encode(oauth::REDIRECT_URI) +
           "&code_challenge=" + challenge + "&code_challenge_method=s256";
}

Result<BackendSignIn> exchange_backend_code(const std::string& code, const std::string& verifier) {
    auto request = backend::request("POST", "/auth/v1/token?grant_type=pkce", "");
    backend::set_json_body(request, ojson{{"auth_code", code}, {"code_verifier", verifier}});
    // A 3xx is the service's answer: following it would send the code and the
    // verifier on to an address the program did not choose.
    request.follow_redirects = false;
    const std::vector<std::string> secrets = {code, verifier};

    // The transport's text names the address and the cause, never the request's body.
    auto response = http::send(request);
    if (!response) return fail(response.error());
    auto body = response->json_body();
    if (!response->ok()) {
        // The auth service names the reason in "error_code" ("code" with an API
        // version header); its message stays out, as it may quote what was sent.
        // Only the reason, the service's own word, can hold the code or the verifier.
        std::string reason;
        if (body) reason = text_at(*body, "error_code").value_or(text_at(*body, "code").value_or(""));
        std::string text = "The team backend refused the code (" + response->status_text();
        if (!reason.empty()) text += ": " + redact(reason, secrets);
        return fail(text + ")");
    }
    if (!body) return fail(body.error());
    auto access_token = text_at(*body, "access_token");
    if (!access_token || access_token->empty()) return fail("Missing access_token in the sign-in answer");
    const json* user = value_at(*body, {"user"});
    if (!user || !user->is_object() || text_at(*user, "id").value_or("").empty())
        return fail("The sign-in answer names no user");
    return BackendSignIn{*access_token, text_at(*body, "refresh_token"), backend_user_from(*user)};
}

}  // namespace qm::auth
