// The typed records of the `config` table: the sign-in record under "auth_session",
// the team backend session under "user_session" and the sync cycle's pending batch.
// Each has one strict reader; a record that does not read counts as absent for every
// caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "store/db.hpp"

namespace qm::store {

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

struct UserSession {
    std::string user_id;
    std::optional<std::string> team_id;
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::string email;

    bool operator==(const UserSession&) const = default;
};

// Keys in field order, absent optionals as null.
ojson to_json(const AuthUser& user);
ojson to_json(const AuthSession& session);
ojson to_json(const UserSession& session);
// The stored form: compact JSON text of to_json.
std::string to_stored_text(const AuthSession& session);
std::string to_stored_text(const UserSession& session);

// The read forms: keys in any order, unknown keys ignored, optional fields missing
// or null for absent; a missing required key, a key given twice, a value of another
// type or trailing text gives nothing.
std::optional<AuthSession> parse_auth_session(const std::string& text);
std::optional<UserSession> parse_user_session(const std::string& text);

// The stored records on the caller's connection; nothing when none is stored, the
// statement fails or the text does not read.
std::optional<AuthSession> read_auth_session(db::Connection& conn);
std::optional<UserSession> read_user_session(db::Connection& conn);

// Replace the stored record; the store's error text when it could not be written.
Result<void> write_auth_session(db::Connection& conn, const AuthSession& session);
Result<void> write_user_session(db::Connection& conn, const UserSession& session);

// Removes the sign-in record and the backend session in one statement.
Result<void> delete_sign_in(db::Connection& conn);
Result<void> delete_user_session(db::Connection& conn);

// Where the backend session remembers which sign-in record it last took tokens
// from: a fingerprint of that record's access token, never the token itself.
inline constexpr const char* kTakenOverKey = "user_session_signin";
std::optional<std::string> read_taken_over(db::Connection& conn);
// Writes the session and the fingerprint of the sign-in record it now holds the
// tokens of. Plain statements: the caller makes them one transaction.
Result<void> write_taken_over(db::Connection& conn, const UserSession& session, const std::string& fingerprint);

// A batch whose upload may have reached the backend without its rows being marked:
// the account (backend user id) it was sent for and its report ids. The record is a
// compact JSON list of them, [{"user_id":"...","ids":[1,2,3]},...], at most one per
// account; a record of an earlier version is a bare list of ids ("[1,2,3]") and names
// no account.
inline constexpr const char* kPendingBatchKey = "sync_pending_batch";
struct PendingBatch {
    std::optional<std::string> user_id;  // absent only in a record of an earlier version
    std::vector<int64_t> ids;            // never empty

    bool operator==(const PendingBatch&) const = default;
};
// What a stored record holds: its readable entries, in their order, and how many
// entries it also held that do not read.
struct PendingRecord {
    std::vector<PendingBatch> batches;
    std::size_t unreadable = 0;

    bool operator==(const PendingRecord&) const = default;
};
// A JSON list whose entries are each an object with "user_id" (a text, or null for no
// account) and a non-empty list of integers in the 64-bit range under "ids" (other
// keys ignored), or the earlier form. An entry that does not read is left out and
// counted, so the other accounts keep their batches; nothing when the text is not
// such a list at all.
std::optional<PendingRecord> parse_pending_batches(const std::string& text);
std::string to_stored_text(const std::vector<PendingBatch>& batches);
// The stored record; a stored text that is no such list counts as one unreadable
// entry. Empty when nothing is stored.
PendingRecord read_pending_record(db::Connection& conn);
// Its readable batches.
std::vector<PendingBatch> read_pending_batches(db::Connection& conn);
// Replaces the record; an empty list deletes it. A plain statement: callers that
// read, change and write the list make that one transaction.
Result<void> write_pending_batches(db::Connection& conn, const std::vector<PendingBatch>& batches);

}  // namespace qm::store
