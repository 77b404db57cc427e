// The sign-in record: at most one signed-in developer, stored as JSON under the
// `config` key "auth_session". Its typed read and write, the pasted-token sign-in,
// sign-out, and the team backend's look-up of the person of an access token.
#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace qm::auth {

struct AuthUser {
    std::string id;
    std::string email;  // empty when the provider gave none
    std::string display_name;
    std::optional<std::string> avatar_url;
    std::string provider;  // "google", "jira" or "linear"
};

struct AuthSession {
    AuthUser user;
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::string provider;  // whose token access_token is
};

// Keys in field order, absent optionals as null.
ojson to_json(const AuthUser& user);
ojson to_json(const AuthSession& session);
// The stored form: compact JSON text of to_json.
std::string to_stored_text(const AuthSession& session);
// The read form: keys in any order, unknown keys ignored, avatar_url and
// refresh_token missing or null for absent; a missing required key, a key given
// twice, a value of another type or trailing text gives nothing.
std::optional<AuthSession> parse_auth_session(const std::string& text);

// The stored record; nothing when none is stored or it is unreadable; the store's
// error text when it cannot be opened.
Result<std::optional<AuthSession>> get_auth_session();

// Stores the record, replacing any earlier one, and prints
// "[Auth] Session saved for: <email>". Answers the store's error text when the
// record could not be written (callers decide whether that matters); a value over
// its bound (core/limits.hpp) is refused with its own text and nothing is stored.
Result<void> save_auth_session(const AuthSession& session);

// Removes the sign-in record and the backend session in one statement.
Result<void> logout();

// The sign-in with a pasted access token of the team backend, or a pasted address
// whose fragment holds "access_token" (and possibly "refresh_token").
Result<AuthSession> login_with_code(const std::string& code);

// The team backend's person of an access token, or why not.
struct BackendUserFailure {
    enum class Kind {
        NotSent,
        Refused,
        Unreadable,
    };
    Kind kind;
    std::string description;  // the HTTP client's, for NotSent and Unreadable
};
tl::expected<AuthUser, BackendUserFailure> fetch_backend_user(const std::string& access_token);

}  // namespace qm::auth
