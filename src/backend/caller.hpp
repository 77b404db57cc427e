// A backend request on behalf of the session, renewed once when the backend refuses
// its access token. Renewals chain: each starts from the newest session, so one
// command never spends a refresh token twice. Sync and teams both send through here.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "backend/session.hpp"
#include "http/http.hpp"

namespace qm::backend {

// The error code of a refusal: PostgREST's "code" ("PGRST301", "42501", ...), or the
// auth service's "error_code" ("bad_jwt") when "code" is not a text; "" when the body
// is not a JSON object naming one.
std::string error_code(const http::Response& response);

// Whether a refusal means the access token is no longer taken, so that renewing it
// and sending again can help: status 401, or a code that names a token problem
// (PostgREST's PGRST301 to PGRST303, the auth service's bad_jwt), whatever the status.
bool needs_renewal(long status, std::string_view code);

class BackendCaller {
public:
    explicit BackendCaller(UserSession session) : session_(std::move(session)) {}

    // The newest session (after any renewal of this command).
    const UserSession& session() const { return session_; }

    // Sends with the current access token. When the answer needs_renewal, `on_refused`
    // runs, the session is renewed and, when that works, the same request goes once
    // more and its answer (or its send failure) replaces the first. A failed renewal
    // keeps the first answer and hands its error text to `on_renewal_failed`.
    Result<http::Response> send_renewing(http::Request request,
                                         const std::function<void(const http::Response&)>& on_refused = {},
                                         const std::function<void(const std::string&)>& on_renewal_failed = {});

    // Sends once with the current access token; never renewed.
    Result<http::Response> send(http::Request request) const;

private:
    UserSession session_;
};

}  // namespace qm::backend
