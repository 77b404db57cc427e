#include "backend/session.hpp"

#include <openssl/evp.h>

#include "core/log.hpp"
#include "core/limits.hpp"
#include "core/log.hpp"
#include "store/store.hpp"

namespace qm::backend {
namespace {

bool is_backend_provider(const std::string& provider) { return provider == "google" || provider == "manual"; }

}  // namespace

std::string token_fingerprint(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::optional<UserSession> get_user_session(db::Connection& conn) {
    std::optional<UserSession> stored = store::read_user_session(conn);

    // The one strict reader: a record that does not read lends no tokens to anyone.
    auto record = store::read_auth_session(conn);
    if (!record) return stored;
    const std::string& provider = record->provider;
    const std::string& access_token = record->access_token;
    const std::string& user_id = record->user.id;

    if (stored) {
        if (!is_backend_provider(provider)) {
            log_line("[Sync] Skipping auth_session merge (provider: " + provider + ")");
            return stored;
        }
        // The backend rotates tokens: a record's tokens are taken over only once, when
        // that sign-in is newer than anything the session has taken, and only for the
        // same user, so a refresh is never undone by an older sign-in's tokens.
        if (user_id != stored->user_id) return stored;
        const std::string fingerprint = token_fingerprint(access_token);
        if (store::read_taken_over(conn) == fingerprint) return stored;
        if (access_token == stored->access_token) {
            (void)store::write_taken_over(conn, *stored, fingerprint);
            return stored;
        }
        log_line("[Sync] Merging fresher Supabase tokens into user_session");
        UserSession merged = *stored;
        merged.access_token = access_token;
        if (record->refresh_token) merged.refresh_token = record->refresh_token;
        (void)store::write_taken_over(conn, merged, fingerprint);
        return merged;
    }

    if (!is_backend_provider(provider)) {
        log_line("[Sync] auth_session is " + provider + " (not Supabase), no user_session available");
        return std::nullopt;
    }
    UserSession derived{user_id, std::nullopt, access_token, record->refresh_token, record->user.email};
    // Stored at once: a later tracker sign-in replaces the record, and sync and teams
    // must go on with this session.
    (void)store::write_taken_over(conn, derived, token_fingerprint(access_token));
    return derived;
}

Result<void> save_user_session(const std::string& user_id, const std::optional<std::string>& team_id,
                               const std::string& access_token, const std::optional<std::string>& refresh_token,
                               const std::string& email) {
    return save_user_session(UserSession{user_id, team_id, access_token, refresh_token, email});
}

Result<void> save_user_session(const UserSession& session) {
    auto bounded = limits::check_lengths({
        {"the user id", session.user_id, limits::kTextBytes},
        {"the team id", session.team_id.value_or(""), limits::kTextBytes},
        {"the access token", session.access_token, limits::kTokenBytes},
        {"the refresh token", session.refresh_token.value_or(""), limits::kTokenBytes},
        {"the e-mail address", session.email, limits::kTextBytes},
    });
    if (!bounded) return bounded;
    auto conn = store::get_db_conn();
    if (!conn) return fail(conn.error());
    if (auto written = store::write_user_session(*conn, session); !written) return written;
    log_line("[Sync] User session saved for: " + session.email);
    return {};
}

Result<bool> clear_active_team(const std::string& team_id) {
    auto conn = store::get_db_conn();
    if (!conn) return fail(conn.error());
    auto session = get_user_session(*conn);
    if (!session || session->team_id != team_id) return false;
    session->team_id.reset();
    if (auto saved = save_user_session(*session); !saved) return fail(saved.error());
    return true;
}

Result<void> clear_user_session() {
    auto conn = store::get_db_conn();
    if (!conn) return fail(conn.error());
    if (auto done = store::delete_user_session(*conn); !done) return done;
    log_line("[Sync] User session cleared");
    return {};
}

Result<ojson> get_current_user() {
    auto conn = store::get_db_conn();
    if (!conn) return fail(conn.error());
    auto session = get_user_session(*conn);
    return session ? to_json(*session) : ojson(nullptr);
}

}  // namespace qm::backend
