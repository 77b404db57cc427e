#include "sync/user_session.hpp"

#include <openssl/evp.h>

#include <vector>

#include "core/limits.hpp"
#include "store/store.hpp"
#include "sync/log.hpp"

namespace qm::sync {
namespace {

constexpr const char* kSaveSession = "INSERT OR REPLACE INTO config (key, value) VALUES ('user_session', ?1)";

// Parses JSON and notes whether any object in it holds a key twice (the JSON
// library would keep the last one silently).
json parse_strict(const std::string& text, bool& duplicate) {
    std::vector<std::vector<std::string>> keys;
    duplicate = false;
    json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) {
            keys.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
            if (!keys.empty()) keys.pop_back();
        } else if (event == json::parse_event_t::key && !keys.empty()) {
            const auto& name = parsed.get_ref<const std::string&>();
            for (const auto& seen : keys.back())
                if (seen == name) duplicate = true;
            keys.back().push_back(name);
        }
        return true;
    };
    return json::parse(text, watch, false);
}

std::optional<std::string> string_at(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> config_text(db::Connection& conn, const char* sql) {
    auto stmt = conn.prepare(sql);
    if (!stmt || stmt->step() != db::Step::Row) return std::nullopt;
    return stmt->text(0);
}

std::optional<UserSession> read_stored(db::Connection& conn) {
    auto text = config_text(conn, "SELECT value FROM config WHERE key = 'user_session'");
    return text ? parse_user_session(*text) : std::nullopt;
}

// Writes the session and the fingerprint of the sign-in record it now holds the
// tokens of, both or neither. Failures are left to the caller to ignore.
bool store_taken_over(db::Connection& conn, const UserSession& session, const std::string& fingerprint) {
    if (!conn.exec("BEGIN IMMEDIATE")) return false;
    auto session_row = conn.prepare(kSaveSession);
    bool ok = session_row && session_row->bind(1, std::string_view(to_stored_text(session))).step() == db::Step::Done;
    if (ok) {
        auto marker = conn.prepare("INSERT OR REPLACE INTO config (key, value) VALUES (?1, ?2)");
        ok = marker && marker->bind(1, std::string_view(kTakenOverKey)).bind(2, std::string_view(fingerprint)).step() == db::Step::Done;
    }
    if (ok && conn.exec("COMMIT")) return true;
    (void)conn.exec("ROLLBACK");
    return false;
}

bool is_backend_provider(const std::string& provider) { return provider == "google" || provider == "manual"; }

}  // namespace

ojson to_json(const UserSession& session) {
    ojson out = ojson::object();
    out["user_id"] = session.user_id;
    out["team_id"] = optional_json(session.team_id);
    out["access_token"] = session.access_token;
    out["refresh_token"] = optional_json(session.refresh_token);
    out["email"] = session.email;
    return out;
}

std::string to_stored_text(const UserSession& session) { return to_json_text(to_json(session)); }

std::optional<UserSession> parse_user_session(const std::string& text) {
    bool duplicate = false;
    json value = parse_strict(text, duplicate);
    if (value.is_discarded() || duplicate || !value.is_object()) return std::nullopt;

    auto required = [&](const char* key) { return string_at(value, key); };
    // Missing or null reads as absent; any other non-text value makes the record unreadable.
    bool malformed = false;
    auto optional = [&](const char* key) -> std::optional<std::string> {
        auto it = value.find(key);
        if (it == value.end() || it->is_null()) return std::nullopt;
        if (!it->is_string()) malformed = true;
        return it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
    };

    UserSession session;
    auto user_id = required("user_id");
    auto access_token = required("access_token");
    auto email = required("email");
    session.team_id = optional("team_id");
    session.refresh_token = optional("refresh_token");
    if (!user_id || !access_token || !email || malformed) return std::nullopt;
    session.user_id = *user_id;
    session.access_token = *access_token;
    session.email = *email;
    return session;
}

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
    std::optional<UserSession> stored = read_stored(conn);

    auto record_text = config_text(conn, "SELECT value FROM config WHERE key = 'auth_session'");
    if (!record_text) return stored;
    json record = json::parse(*record_text, nullptr, false);
    if (record.is_discarded()) return stored;

    const std::string provider = string_at(record, "provider").value_or("");
    const auto access_token = string_at(record, "access_token");
    const auto refresh_token = string_at(record, "refresh_token");
    const json user = record.is_object() && record.contains("user") ? record["user"] : json();
    const auto user_id = string_at(user, "id");

    if (stored) {
        if (!is_backend_provider(provider)) {
            log_line("[Sync] Skipping auth_session merge (provider: " + provider + ")");
            return stored;
        }
        if (!access_token) return stored;
        // The backend rotates tokens: a record's tokens are taken over only once, when
        // that sign-in is newer than anything the session has taken, and only for the
        // same user, so a refresh is never undone by an older sign-in's tokens.
        if (user_id != stored->user_id) return stored;
        const std::string fingerprint = token_fingerprint(*access_token);
        if (config_text(conn, "SELECT value FROM config WHERE key = 'user_session_signin'") == fingerprint)
            return stored;
        if (*access_token == stored->access_token) {
            (void)store_taken_over(conn, *stored, fingerprint);
            return stored;
        }
        log_line("[Sync] Merging fresher Supabase tokens into user_session");
        UserSession merged = *stored;
        merged.access_token = *access_token;
        if (refresh_token) merged.refresh_token = refresh_token;
        (void)store_taken_over(conn, merged, fingerprint);
        return merged;
    }

    if (!is_backend_provider(provider)) {
        log_line("[Sync] auth_session is " + provider + " (not Supabase), no user_session available");
        return std::nullopt;
    }
    auto email = string_at(user, "email");
    if (!user_id || !access_token || !email) return std::nullopt;
    UserSession derived{*user_id, std::nullopt, *access_token, refresh_token, *email};
    // Stored at once: a later tracker sign-in replaces the record, and sync and teams
    // must go on with this session.
    (void)store_taken_over(conn, derived, token_fingerprint(*access_token));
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
    auto stmt = conn->prepare(kSaveSession);
    if (!stmt) return fail(stmt.error());
    if (stmt->bind(1, std::string_view(to_stored_text(session))).step() != db::Step::Done) return fail(conn->error_message());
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
    if (auto done = conn->exec("DELETE FROM config WHERE key = 'user_session'"); !done) return fail(done.error());
    log_line("[Sync] User session cleared");
    return {};
}

Result<ojson> get_current_user() {
    auto conn = store::get_db_conn();
    if (!conn) return fail(conn.error());
    auto session = get_user_session(*conn);
    return session ? to_json(*session) : ojson(nullptr);
}

}  // namespace qm::sync
