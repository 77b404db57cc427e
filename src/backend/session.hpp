// The team backend session `UserSession`: who is signed in at the backend, the
// active team and the backend's tokens. It lives under the `config` key
// `user_session`; every operation that talks to the backend obtains it through
// get_user_session.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "store/db.hpp"
#include "store/records.hpp"

namespace qm::backend {

// The session's type, stored form and strict read belong to the store.
using store::kTakenOverKey;
using store::parse_user_session;
using store::to_json;
using store::to_stored_text;
using store::UserSession;

// The session for backend requests, on the caller's connection: the stored one, with
// the tokens of a newer team-backend sign-in taken over, or one derived from such a
// sign-in record (and stored at once). Never fails; may print one line.
std::optional<UserSession> get_user_session(db::Connection& conn);

// Replaces the stored session with these five values; one over its bound
// (core/limits.hpp) is refused and nothing is stored.
Result<void> save_user_session(const std::string& user_id, const std::optional<std::string>& team_id,
                               const std::string& access_token, const std::optional<std::string>& refresh_token,
                               const std::string& email);
Result<void> save_user_session(const UserSession& session);

// Changes the session of get_user_session in one step: read, changed by `change`
// (which answers whether it changed anything) and stored again within one write
// transaction of the store, so that no other write (a renewal's tokens, a team
// choice) lands in between and is lost. Nothing when there is no session; the store's
// error text, or the bound's, when nothing could be stored. Prints
// "[Sync] User session saved for: <email>" when it stored a change.
Result<std::optional<UserSession>> update_user_session(const std::function<bool(UserSession&)>& change);

// Makes no team active when team_id is still the stored session's active team (a
// newer choice stays); true when it cleared it.
Result<bool> clear_active_team(const std::string& team_id);

// Deletes the stored session; the sign-in record stays.
Result<void> clear_user_session();

// The session of get_user_session in its stored form (tokens included), or null.
Result<ojson> get_current_user();

// Trades the session's refresh token for new tokens and stores the new session.
// Calls from several threads are serialised; a call whose session was already
// renewed by another one answers that newer session instead of spending the
// rotated refresh token again.
Result<UserSession> refresh_supabase_token(const UserSession& session);

// SHA-256 of text as lower-case hex.
std::string token_fingerprint(const std::string& text);

}  // namespace qm::backend
