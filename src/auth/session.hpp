// The sign-in record: at most one signed-in developer, stored as JSON under the
// `config` key "auth_session". Its typed read and write, the pasted-token sign-in,
// sign-out, and the team backend's look-up of the person of an access token.
#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "store/records.hpp"

namespace qm::auth {

// The record's type, stored form and strict read belong to the store.
using store::AuthSession;
using store::AuthUser;
using store::parse_auth_session;
using store::to_json;
using store::to_stored_text;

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

// The sign-in without the listener: a pasted access token of the team backend, a
// pasted address whose fragment holds "access_token" (and possibly "refresh_token"),
// or the pasted address the Google sign-in ended on, whose "code" is exchanged with
// the verifier of the Google start that is waiting.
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

// The person of the team backend's user object: "id", "email", the name from
// "user_metadata" ("full_name", else "name", else "User") and its "avatar_url";
// provider "google".
AuthUser backend_user_from(const json& user);

}  // namespace qm::auth
