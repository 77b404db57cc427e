// A backend request on behalf of the session, renewed once when the backend refuses
// its access token. Renewals chain: each starts from the newest session, so one
// command never spends a refresh token twice.
#pragma once

#include <functional>
#include <string>

#include "http/http.hpp"
#include "sync/user_session.hpp"

namespace qm::teams {

class BackendCaller {
public:
    explicit BackendCaller(sync::UserSession session) : session_(std::move(session)) {}

    // The newest session (after any renewal of this command).
    const sync::UserSession& session() const { return session_; }

    // Sends with the current access token. On 401 or 403, `on_refused` runs, the
    // session is renewed and, when that works, the same request goes once more and
    // its answer (or its send failure) replaces the first. A failed renewal keeps
    // the first answer.
    Result<http::Response> send_renewing(http::Request request,
                                         const std::function<void(const http::Response&)>& on_refused = {});

    // Sends once with the current access token; never renewed.
    Result<http::Response> send(http::Request request) const;

private:
    sync::UserSession session_;
};

}  // namespace qm::teams
