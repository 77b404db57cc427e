// The work session: one batch as the backend's work_sessions table receives it, and
// what the backend made of an upload.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "backend/caller.hpp"
#include "core/json.hpp"
#include "sync/batch.hpp"

namespace qm::sync {

// The work session as the backend's table receives it (keys in byte order).
ojson work_session_body(const backend::UserSession& session, const Totals& totals, const std::string& summary);

// The header that carries a batch's key; the backend keeps one work session per
// user and key.
inline constexpr const char* kBatchKeyHeader = "X-Batch-Key";

// What the backend made of one work session.
struct UploadAnswer {
    enum class Kind {
        Stored,
        AlreadyThere,  // a repeat of a batch it holds (409, unique violation 23505)
        Refused,       // a 4xx other than 408, 409 and 429: this request was not stored
        // No answer, a 5xx (a gateway's can come after the commit), 408, 429, or a 409
        // that does not say it is a repeat: it may or may not have been stored.
        Unsettled,
    };
    Kind kind = Kind::Unsettled;
    long status = 0;
    std::string code;   // PostgREST's error code of a refusal, when it gave one
    std::string error;  // "HTTP <status>: <body>", or the HTTP client's text
    bool accepted() const { return kind == Kind::Stored || kind == Kind::AlreadyThere; }
    // A refusal of the access token rather than of the work session.
    bool token_refused() const;
};

// The answer to a work session sent with `access_token`; the error text never holds
// that token, whatever the backend echoes.
UploadAnswer upload_answer(const Result<http::Response>& response, const std::string& access_token);

// What an upload does when the backend refuses the access token.
struct Renewal {
    std::function<void(const UploadAnswer& refused)> on_refused;
    std::function<void(const std::string& error)> on_failed;
};

// POSTs one work session of the caller's session tagged with the batch key: renewed
// once through the caller when given a renewal, else sent once.
UploadAnswer upload_session(backend::BackendCaller& caller, const Totals& totals, const std::string& summary,
                            const std::string& batch_key, const std::optional<Renewal>& renewal = std::nullopt);

}  // namespace qm::sync
