#include "auth/session.hpp"

#include "auth/backend_code.hpp"
#include "auth/sign_in.hpp"
#include "backend/backend.hpp"
#include "core/limits.hpp"
#include "core/log.hpp"
#include "http/form.hpp"
#include "store/store.hpp"

namespace qm::auth {
Result<std::optional<AuthSession>> get_auth_session() {
    auto conn = store::get_db_conn();
    if (!conn) return fail(conn.error());
    return store::read_auth_session(*conn);
}

Result<void> save_auth_session(const AuthSession& session) {
    using limits::kTextBytes;
    using limits::kTokenBytes;
    auto bounded = limits::check_lengths({
        {"the user id", session.user.id, kTextBytes},
        {"the e-mail address", session.user.email, kTextBytes},
        {"the name", session.user.display_name, kTextBytes},
        {"the picture address", session.user.avatar_url.value_or(""), kTextBytes},
        {"the provider", session.user.provider, kTextBytes},
        {"the access token", session.access_token, kTokenBytes},
        {"the refresh token", session.refresh_token.value_or(""), kTokenBytes},
        {"the provider", session.provider, kTextBytes},
    });
    if (!bounded) return bounded;
    auto conn = store::get_db_conn();
    if (!conn) return fail(conn.error());
    Result<void> outcome = store::write_auth_session(*conn, session);
    log_line("[Auth] Session saved for: " + session.user.email);
    return outcome;
}

Result<void> logout() {
    auto conn = store::get_db_conn();
    if (!conn) return fail(conn.error());
    auto done = store::delete_sign_in(*conn);
    if (!done) return fail(done.error());
    log_line("[Auth] Logged out (cleared auth_session + user_session)");
    return {};
}

tl::expected<AuthUser, BackendUserFailure> fetch_backend_user(const std::string& access_token) {
    using Kind = BackendUserFailure::Kind;
    auto response = http::send(backend::request("GET", "/auth/v1/user", access_token));
    if (!response) return tl::unexpected(BackendUserFailure{Kind::NotSent, response.error()});
    if (!response->ok()) return tl::unexpected(BackendUserFailure{Kind::Refused, {}});
    auto body = response->json_body();
    if (!body) return tl::unexpected(BackendUserFailure{Kind::Unreadable, body.error()});
    return backend_user_from(*body);
}

AuthUser backend_user_from(const json& user) {
    AuthUser person;
    person.id = text_at(user, "id").value_or("");
    person.email = text_at(user, "email").value_or("");
    person.display_name = text_at(user, {"user_metadata", "full_name"})
                              .value_or(text_at(user, {"user_metadata", "name"}).value_or("User"));
    person.avatar_url = text_at(user, {"user_metadata", "avatar_url"});
    person.provider = "google";
    return person;
}

namespace {

// The "code" in the query of a pasted address ("...?code=..."); nothing when the
// text has no query or no code in it.
std::optional<std::string> code_in_address(const std::string& text) {
    auto question = text.find('?');
    if (question == std::string::npos) return std::nullopt;
    auto hash = text.find('#', question);
    std::string_view query_text = std::string_view(text).substr(0, hash).substr(question + 1);
    auto query = http::parse_form(query_text);
    auto code = query.find("code");
    if (code == query.end() || code->second.empty()) return std::nullopt;
    return code->second;
}

// The pasted address of a Google sign-in: its code, exchanged with the verifier of
// the start that is waiting, as the listener would have.
Result<AuthSession> login_with_backend_code(const std::string& code) {
    OAuthState pending = get_oauth_state();
    if (pending.provider != std::optional<std::string>("google") || !pending.verifier)
        return fail("No Google sign-in is waiting for this code: start it again");
    auto signed_in = exchange_backend_code(code, *pending.verifier);
    if (!signed_in) return fail("Token exchange failed: " + signed_in.error());
    AuthSession session{signed_in->user, signed_in->access_token, signed_in->refresh_token, "google"};
    auto saved = save_auth_session(session);
    if (!saved) return fail("Could not store the sign-in: " + saved.error());
    finish_pending_sign_in(pending);
    log_line("[Auth] Login with code successful for: " + session.user.email);
    return session;
}

}  // namespace

Result<AuthSession> login_with_code(const std::string& code) {
    if (code.find("access_token=") == std::string::npos) {
        if (auto auth_code = code_in_address(code)) return login_with_backend_code(*auth_code);
    }
    std::string access_token = code;
    std::optional<std::string> refresh_token;
    if (code.find("access_token=") != std::string::npos) {
        // A pasted address: the pairs of its fragment, split by hand and not decoded.
        auto hash = code.find('#');
        std::string pairs = hash == std::string::npos ? code : code.substr(hash + 1);
        std::optional<std::string> found_access;
        size_t start = 0;
        while (start <= pairs.size()) {
            size_t end = pairs.find('&', start);
            if (end == std::string::npos) end = pairs.size();
            std::string piece = pairs.substr(start, end - start);
            auto eq = piece.find('=');
            if (eq != std::string::npos) {
                std::string key = piece.substr(0, eq);
                if (key == "access_token") found_access = piece.substr(eq + 1);
                if (key == "refresh_token") refresh_token = piece.substr(eq + 1);
            }
            start = end + 1;
        }
        if (!found_access) return fail("No access_token found in URL");
        access_token = *found_access;
        log_line(std::string("[Auth] Extracted tokens from URL (refresh_token: ") +
                 (refresh_token ? "true" : "false") + ")");
    }

    auto user = fetch_backend_user(access_token);
    if (!user) {
        if (user.error().kind == BackendUserFailure::Kind::Refused) return fail("Invalid token or expired code");
        return fail(user.error().description);
    }
    AuthSession session{*user, access_token, refresh_token, "google"};
    // A sign-in that was not stored would be gone on the next start: say so.
    auto saved = save_auth_session(session);
    if (!saved) return fail("Could not store the sign-in: " + saved.error());
    log_line("[Auth] Login with code successful for: " + session.user.email);
    return session;
}

}  // namespace qm::auth
