// Renewing the backend session with its refresh token.
#include <mutex>

#include "backend/backend.hpp"
#include "core/log.hpp"
#include "backend/session.hpp"
#include "core/text.hpp"
#include "store/store.hpp"

namespace qm::backend {
namespace {

// The backend rotates refresh tokens: two renewals of one token would spend it twice
// and the second would be refused. One renewal at a time, process-wide.
std::mutex& refresh_mutex() {
    static auto* mutex = new std::mutex();  // the sync thread may outlive static destruction
    return *mutex;
}

// The stored session when another caller has renewed `session` meanwhile.
std::optional<UserSession> renewed_meanwhile(const UserSession& session) {
    auto conn = store::get_db_conn();
    if (!conn) return std::nullopt;
    auto stored = store::read_user_session(*conn);
    if (!stored || stored->user_id != session.user_id) return std::nullopt;
    if (stored->access_token == session.access_token || stored->refresh_token == session.refresh_token)
        return std::nullopt;
    return stored;
}

}  // namespace

Result<UserSession> refresh_supabase_token(const UserSession& session) {
    if (!session.refresh_token) return fail("No refresh token available in session");

    std::lock_guard lock(refresh_mutex());
    if (auto newer = renewed_meanwhile(session)) return *newer;

    log_line("[Sync] Attempting token refresh");
    auto request = backend::request("POST", "/auth/v1/token?grant_type=refresh_token", "");
    backend::set_json_body(request, ojson{{"refresh_token", *session.refresh_token}});
    request.timeout_ms = 30000;
    // A 3xx is the service's answer: following it, even within the origin, would send
    // the refresh token on to a path the program did not choose.
    request.follow_redirects = false;
    auto response = http::send(request);
    if (!response) return fail(response.error());

    if (!response->ok()) {
        // A token service that echoes what it got must not put the tokens into the
        // log or into the error text, which callers log too.
        const std::string body =
            redact(response->body_error.empty() ? response->body : std::string(),
                   {*session.refresh_token, session.access_token, backend::get_supabase_key()});
        log_line("[Sync] Refresh failed: " + body);
        return fail("Refresh failed (HTTP " + response->status_text() + "): " + body);
    }
    auto answer = response->json_body();
    if (!answer) return fail(answer.error());
    if (!answer->is_object() || !answer->contains("access_token") || !(*answer)["access_token"].is_string())
        return fail("Missing access_token in refresh response");

    UserSession renewed = session;
    renewed.access_token = (*answer)["access_token"].get<std::string>();
    if (auto it = answer->find("refresh_token"); it != answer->end() && it->is_string())
        renewed.refresh_token = it->get<std::string>();
    // Only the tokens are stored, and only for their own account: a team picked while
    // the request ran stays, and a sign-out or another account's sign-in is not undone.
    auto saved = update_user_session([&](UserSession& stored) {
        if (stored.user_id != session.user_id) return false;
        stored.access_token = renewed.access_token;
        stored.refresh_token = renewed.refresh_token;
        renewed = stored;
        return true;
    });
    if (!saved) return fail(saved.error());
    return renewed;
}

}  // namespace qm::backend
