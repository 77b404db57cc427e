#include "store/records.hpp"

namespace qm::store {
namespace {

constexpr const char* kSaveUserSession = "INSERT OR REPLACE INTO config (key, value) VALUES ('user_session', ?1)";

std::optional<std::string> config_text(db::Connection& conn, const char* sql) {
    auto stmt = conn.prepare(sql);
    if (!stmt || stmt->step() != db::Step::Row) return std::nullopt;
    return stmt->text(0);
}

Result<void> write_text(db::Connection& conn, const char* sql, const std::string& text) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (stmt->bind(1, std::string_view(text)).step() != db::Step::Done) return fail(conn.error_message());
    return {};
}

}  // namespace

ojson to_json(const AuthUser& user) {
    ojson out = ojson::object();
    out["id"] = user.id;
    out["email"] = user.email;
    out["display_name"] = user.display_name;
    out["avatar_url"] = optional_json(user.avatar_url);
    out["provider"] = user.provider;
    return out;
}

ojson to_json(const AuthSession& session) {
    ojson out = ojson::object();
    out["user"] = to_json(session.user);
    out["access_token"] = session.access_token;
    out["refresh_token"] = optional_json(session.refresh_token);
    out["provider"] = session.provider;
    return out;
}

ojson to_json(const UserSession& session) {
    ojson out = ojson::object();
    out["user_id"] = session.user_id;
    out["team_id"] = optional_json(session.team_id);
    out["access_token"] = session.access_token;
    out["refresh_token"] = optional_json(session.refresh_token);
    out["email"] = session.email;
    return out;
}

std::string to_stored_text(const AuthSession& session) { return to_json_text(to_json(session)); }
std::string to_stored_text(const UserSession& session) { return to_json_text(to_json(session)); }

std::optional<AuthSession> parse_auth_session(const std::string& text) {
    auto parsed = parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json& value = *parsed;
    auto user_it = value.find("user");
    if (user_it == value.end() || !user_it->is_object()) return std::nullopt;
    const json& user = *user_it;

    AuthSession session;
    auto id = text_at(user, "id");
    auto email = text_at(user, "email");
    auto display_name = text_at(user, "display_name");
    auto user_provider = text_at(user, "provider");
    auto access_token = text_at(value, "access_token");
    auto provider = text_at(value, "provider");
    if (!id || !email || !display_name || !user_provider || !access_token || !provider) return std::nullopt;
    if (!read_optional_text(user, "avatar_url", session.user.avatar_url)) return std::nullopt;
    if (!read_optional_text(value, "refresh_token", session.refresh_token)) return std::nullopt;
    session.user.id = *id;
    session.user.email = *email;
    session.user.display_name = *display_name;
    session.user.provider = *user_provider;
    session.access_token = *access_token;
    session.provider = *provider;
    return session;
}

std::optional<UserSession> parse_user_session(const std::string& text) {
    auto parsed = parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json& value = *parsed;

    UserSession session;
    auto user_id = text_at(value, "user_id");
    auto access_token = text_at(value, "access_token");
    auto email = text_at(value, "email");
    if (!user_id || !access_token || !email) return std::nullopt;
    if (!read_optional_text(value, "team_id", session.team_id)) return std::nullopt;
    if (!read_optional_text(value, "refresh_token", session.refresh_token)) return std::nullopt;
    session.user_id = *user_id;
    session.access_token = *access_token;
    session.email = *email;
    return session;
}

std::optional<AuthSession> read_auth_session(db::Connection& conn) {
    auto text = config_text(conn, "SELECT value FROM config WHERE key = 'auth_session'");
    return text ? parse_auth_session(*text) : std::nullopt;
}

std::optional<UserSession> read_user_session(db::Connection& conn) {
    auto text = config_text(conn, "SELECT value FROM config WHERE key = 'user_session'");
    return text ? parse_user_session(*text) : std::nullopt;
}

Result<void> write_auth_session(db::Connection& conn, const AuthSession& session) {
    return write_text(conn, "INSERT OR REPLACE INTO config (key, value) VALUES ('auth_session', ?1)",
                      to_stored_text(session));
}

Result<void> write_user_session(db::Connection& conn, const UserSession& session) {
    return write_text(conn, kSaveUserSession, to_stored_text(session));
}

Result<void> delete_sign_in(db::Connection& conn) {
    // One statement, so a sign-out is never half done.
    return conn.exec("DELETE FROM config WHERE key IN ('auth_session', 'user_session')");
}

Result<void> delete_user_session(db::Connection& conn) {
    return conn.exec("DELETE FROM config WHERE key = 'user_session'");
}

std::optional<std::string> read_taken_over(db::Connection& conn) {
    return config_text(conn, "SELECT value FROM config WHERE key = 'user_session_signin'");
}

Result<void> write_taken_over(db::Connection& conn, const UserSession& session, const std::string& fingerprint) {
    if (auto written = write_user_session(conn, session); !written) return written;
    auto marker = conn.prepare("INSERT OR REPLACE INTO config (key, value) VALUES (?1, ?2)");
    if (!marker) return fail(marker.error());
    if (marker->bind(1, std::string_view(kTakenOverKey)).bind(2, std::string_view(fingerprint)).step() !=
        db::Step::Done)
        return fail(conn.error_message());
    return {};
}

namespace {

std::optional<std::vector<int64_t>> read_ids(const json& list) {
    if (!list.is_array() || list.empty()) return std::nullopt;
    std::vector<int64_t> ids;
    for (const auto& id : list) {
        auto value = read_integer<int64_t>(id, "i64");
        if (!value) return std::nullopt;
        ids.push_back(*value);
    }
    return ids;
}

}  // namespace

std::optional<PendingRecord> parse_pending_batches(const std::string& text) {
    auto parsed = parse_strict(text);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    PendingRecord record;
    if (auto ids = read_ids(*parsed)) {
        record.batches.push_back({std::nullopt, std::move(*ids)});
        return record;
    }
    for (const auto& entry : *parsed) {
        PendingBatch batch;
        std::optional<std::vector<int64_t>> ids;
        if (entry.is_object() && entry.contains("user_id") && read_optional_text(entry, "user_id", batch.user_id) &&
            entry.contains("ids"))
            ids = read_ids(entry["ids"]);
        if (!ids) {
            ++record.unreadable;
            continue;
        }
        batch.ids = std::move(*ids);
        record.batches.push_back(std::move(batch));
    }
    return record;
}

std::string to_stored_text(const std::vector<PendingBatch>& batches) {
    ojson list = ojson::array();
    for (const auto& batch : batches) {
        ojson entry = ojson::object();
        entry["user_id"] = optional_json(batch.user_id);
        entry["ids"] = batch.ids;
        list.push_back(std::move(entry));
    }
    return to_json_text(list);
}

PendingRecord read_pending_record(db::Connection& conn) {
    auto text = config_text(conn, "SELECT value FROM config WHERE key = 'sync_pending_batch'");
    if (!text) return {};
    return parse_pending_batches(*text).value_or(PendingRecord{{}, 1});
}

std::vector<PendingBatch> read_pending_batches(db::Connection& conn) { return read_pending_record(conn).batches; }

Result<void> write_pending_batches(db::Connection& conn, const std::vector<PendingBatch>& batches) {
    if (batches.empty()) return conn.exec("DELETE FROM config WHERE key = 'sync_pending_batch'");
    return write_text(conn, "INSERT OR REPLACE INTO config (key, value) VALUES ('sync_pending_batch', ?1)",
                      to_stored_text(batches));
}

}  // namespace qm::store
