#include "backend/session.hpp"

#include <openssl/evp.h>

#include "core/limits.hpp"
#include "core/log.hpp"
#include "store/store.hpp"

namespace qm::backend {
namespace {

bool is_backend_provider(const std::string& provider) { return provider == "google" || provider == "manual"; }

// What the stored records make of the session, read on one connection: the session,
// whether it is to be stored (with the fingerprint of the sign-in record whose tokens
// it now holds), and the line to print.
struct Resolved {
    std::optional<UserSession> session;
    std::optional<std::string> taken_over;
    std::string line;
};

Resolved resolve(db::Connection& conn) {
    Resolved out;
    out.session = store::read_user_session(conn);

    // The one strict reader: a record that does not read lends no tokens to anyone.
    auto record = store::read_auth_session(conn);
    if (!record) return out;
    const std::string& provider = record->provider;
    const std::string& access_token = record->access_token;

    if (out.session) {
        if (!is_backend_provider(provider)) {
            out.line = "[Sync] Skipping auth_session merge (provider: " + provider + ")";
            return out;
        }
        // The backend rotates tokens: a record's tokens are taken over only once, when
        // that sign-in is newer than anything the session has taken, and only for the
        // same user, so a refresh is never undone by an older sign-in's tokens.
        if (record->user.id != out.session->user_id) return out;
        const std::string fingerprint = token_fingerprint(access_token);
        if (store::read_taken_over(conn) == fingerprint) return out;
        if (access_token != out.session->access_token) {
            out.line = "[Sync] Merging fresher Supabase tokens into user_session";
            out.session->access_token = access_token;
            if (record->refresh_token) out.session->refresh_token = record->refresh_token;
        }
        out.taken_over = fingerprint;
        return out;
    }

    if (!is_backend_provider(provider)) {
        out.line = "[Sync] auth_session is " + provider + " (not Supabase), no user_session available";
        return out;
    }
    // Stored at once: a later tracker sign-in replaces the record, and sync and teams
    // must go on with this session.
    out.session = UserSession{record->user.id, std::nullopt, access_token, record->refresh_token, record->user.email};
    out.taken_over = token_fingerprint(access_token);
    return out;
}

Result<void> within_bounds(const UserSession& session) {
    return limits::check_lengths({
        {"the user id", session.user_id, limits::kTextBytes},
        {"the team id", session.team_id.value_or(""), limits::kTextBytes},
        {"the access token", session.access_token, limits::kTokenBytes},
        {"the refresh token", session.refresh_token.value_or(""), limits::kTokenBytes},
        {"the e-mail address", session.email, limits::kTextBytes},
    });
}

Result<void> write_session(db::Connection& conn, const UserSession& session,
                           const std::optional<std::string>& taken_over) {
    return taken_over ? store::write_taken_over(conn, session, *taken_over) : store::write_user_session(conn, session);
}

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
    Resolved resolved = resolve(conn);
    if (resolved.taken_over) {
        // Read again and stored under the write lock, so that a session written
        // meanwhile (a renewal, a team choice) is built on, never overwritten. A store
        // too busy to take the write leaves it for the next read.
        db::Transaction transaction(conn, db::Transaction::Mode::Immediate);
        if (transaction.begun()) {
            resolved = resolve(conn);
            if (resolved.taken_over && write_session(conn, *resolved.session, resolved.taken_over))
                (void)transaction.commit();
        }
    }
    if (!resolved.line.empty()) log_line(resolved.line);
    return resolved.session;
}

Result<void> save_user_session(const std::string& user_id, const std::optional<std::string>& team_id,
                               const std::string& access_token, const std::optional<std::string>& refresh_token,
                               const std::string& email) {
    return save_user_session(UserSession{user_id, team_id, access_token, refresh_token, email});
}

Result<void> save_user_session(const UserSession& session) {
    if (auto bounded = within_bounds(session); !bounded) return bounded;
    auto conn = store::get_db_conn();
    if (!conn) return fail(conn.error());
    if (auto written = store::write_user_session(*conn, session); !written) return written;
    log_line("[Sync] User session saved for: " + session.email);
    return {};
}

Result<std::optional<UserSession>> update_user_session(const std::function<bool(UserSession&)>& change) {
    auto conn = store::get_db_conn();
    if (!conn) return fail(conn.error());
    db::Transaction transaction(*conn, db::Transaction::Mode::Immediate);
    if (!transaction.begun()) return fail(transaction.begun().error());
    Resolved resolved = resolve(*conn);
    if (!resolved.line.empty()) log_line(resolved.line);
    if (!resolved.session) return std::optional<UserSession>();

    UserSession session = *resolved.session;
    const bool changed = change(session);
    if (!changed && !resolved.taken_over) return std::optional<UserSession>(session);
    if (auto bounded = within_bounds(session); !bounded) return fail(bounded.error());
    if (auto written = write_session(*conn, session, resolved.taken_over); !written) return fail(written.error());
    if (auto committed = transaction.commit(); !committed) return fail(committed.error());
    if (changed) log_line("[Sync] User session saved for: " + session.email);
    return std::optional<UserSession>(session);
}

Result<bool> clear_active_team(const std::string& team_id) {
    bool cleared = false;
    auto updated = update_user_session([&](UserSession& session) {
        if (session.team_id != team_id) return false;
        session.team_id.reset();
        return cleared = true;
    });
    if (!updated) return fail(updated.error());
    return cleared;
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
