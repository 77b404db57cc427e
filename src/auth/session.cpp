#include "auth/session.hpp"

#include <cstdio>
#include <set>
#include <vector>

#include "backend/backend.hpp"
#include "core/limits.hpp"
#include "store/store.hpp"

namespace qm::auth {
namespace {

void print_line(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Parses text strictly: an object that names one key twice is refused (nlohmann
// itself would keep the last), and so is anything after the value but white space.
std::optional<json> parse_strict(const std::string& text) {
    std::vector<std::set<std::string>> seen;
    bool duplicate = false;
    json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) {
            seen.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
            if (!seen.empty()) seen.pop_back();
        } else if (event == json::parse_event_t::key && !seen.empty()) {
            if (!seen.back().insert(parsed.get<std::string>()).second) duplicate = true;
        }
        return true;
    };
    try {
        json value = json::parse(text, check);
        if (duplicate) return std::nullopt;
        return value;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> required_text(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Missing or null reads as absent; any other non-text value makes the record unreadable.
bool optional_text(const json& object, const char* key, std::optional<std::string>& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

std::string string_or(const json& object, const char* key, const std::string& fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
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

std::string to_stored_text(const AuthSession& session) { return to_json_text(to_json(session)); }

std::optional<AuthSession> parse_auth_session(const std::string& text) {
    auto parsed = parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json& value = *parsed;
    auto user_it = value.find("user");
    if (user_it == value.end() || !user_it->is_object()) return std::nullopt;
    const json& user = *user_it;

    AuthSession session;
    auto id = required_text(user, "id");
    auto email = required_text(user, "email");
    auto display_name = required_text(user, "display_name");
    auto user_provider = required_text(user, "provider");
    auto access_token = required_text(value, "access_token");
    auto provider = required_text(value, "provider");
    if (!id || !email || !display_name || !user_provider || !access_token || !provider) return std::nullopt;
    if (!optional_text(user, "avatar_url", session.user.avatar_url)) return std::nullopt;
    if (!optional_text(value, "refresh_token", session.refresh_token)) return std::nullopt;
    session.user.id = *id;
    session.user.email = *email;
    session.user.display_name = *display_name;
    session.user.provider = *user_provider;
    session.access_token = *access_token;
    session.provider = *provider;
    return session;
}

Result<std::optional<AuthSession>> get_auth_session() {
    auto conn = store::get_db_conn();
    if (!conn) return fail(conn.error());
    auto stmt = conn->prepare("SELECT value FROM config WHERE key = 'auth_session'");
    if (!stmt || stmt->step() != db::Step::Row) return std::optional<AuthSession>();
    auto text = stmt->text(0);
    if (!text) return std::optional<AuthSession>();
    return parse_auth_session(*text);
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
    Result<void> outcome;
    auto stmt = conn->prepare("INSERT OR REPLACE INTO config (key, value) VALUES ('auth_session', ?1)");
    if (!stmt) {
        outcome = fail(stmt.error());
    } else {
        std::string text = to_stored_text(session);
        stmt->bind(1, std::string_view(text));
        if (stmt->step() != db::Step::Done) outcome = fail(conn->error_message());
    }
    print_line("[Auth] Session saved for: " + session.user.email);
    return outcome;
}

Result<void> logout() {
    auto conn = store::get_db_conn();
    if (!conn) return fail(conn.error());
    // One statement, so a sign-out is never half done.
    auto done = conn->exec("DELETE FROM config WHERE key IN ('auth_session', 'user_session')");
    if (!done) return fail(done.error());
    print_line("[Auth] Logged out (cleared auth_session + user_session)");
    return {};
}

tl::expected<AuthUser, BackendUserFailure> fetch_backend_user(const std::string& access_token) {
    using Kind = BackendUserFailure::Kind;
    auto response = http::send(backend::request("GET", "/auth/v1/user", access_token));
    if (!response) return tl::unexpected(BackendUserFailure{Kind::NotSent, response.error()});
    if (!response->ok()) return tl::unexpected(BackendUserFailure{Kind::Refused, {}});
    auto body = response->json_body();
    if (!body) return tl::unexpected(BackendUserFailure{Kind::Unreadable, body.error()});

    json metadata = body->is_object() && body->contains("user_metadata") ? (*body)["user_metadata"] : json();
    AuthUser user;
    user.id = string_or(*body, "id", "");
    user.email = string_or(*body, "email", "");
    user.display_name = string_or(metadata, "full_name", string_or(metadata, "name", "User"));
    if (metadata.is_object()) {
        auto avatar = metadata.find("avatar_url");
        if (avatar != metadata.end() && avatar->is_string()) user.avatar_url = avatar->get<std::string>();
    }
    user.provider = "google";
    return user;
}

Result<AuthSession> login_with_code(const std::string& code) {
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
        print_line(std::string("[Auth] Extracted tokens from URL (refresh_token: ") +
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
    print_line("[Auth] Login with code successful for: " + session.user.email);
    return session;
}

}  // namespace qm::auth
