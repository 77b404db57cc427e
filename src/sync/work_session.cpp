#include "sync/work_session.hpp"

#include "backend/backend.hpp"
#include "core/time.hpp"
#include "core/text.hpp"

namespace qm::sync {

namespace {

UploadAnswer::Kind answer_kind(long status, const std::string& code) {
    if (status == 409 && code == "23505") return UploadAnswer::Kind::AlreadyThere;
    const bool client_error = status >= 400 && status < 500;
    if (client_error && status != 408 && status != 409 && status != 429) return UploadAnswer::Kind::Refused;
    return UploadAnswer::Kind::Unsettled;
}

}  // namespace

bool UploadAnswer::token_refused() const { return kind == Kind::Refused && backend::needs_renewal(status, code); }

ojson work_session_body(const backend::UserSession& session, const Totals& totals, const std::string& summary) {
    ojson categories = ojson::object();
    for (const auto& [name, seconds] : totals.per_category) categories[name] = seconds;
    ojson tickets = ojson::object();
    for (const auto& [name, seconds] : totals.per_ticket) tickets[name] = seconds;
    ojson body = ojson::object();
    body["category_breakdown"] = std::move(categories);
    body["created_at"] = rfc3339_utc_now();
    body["duration_seconds"] = totals.total;
    body["jira_breakdown"] = std::move(tickets);
    body["session_date"] = local_time_now("%Y-%m-%d");
    body["summary"] = summary;
    body["team_id"] = optional_json(session.team_id);
    body["user_id"] = session.user_id;
    return body;
}

UploadAnswer upload_answer(const Result<http::Response>& response, const std::string& access_token) {
    UploadAnswer answer;
    if (!response) {
        answer.error = response.error();
        return answer;
    }
    answer.status = response->status;
    if (response->ok()) {
        answer.kind = UploadAnswer::Kind::Stored;
        return answer;
    }
    const std::string body = response->body_error.empty() ? response->body : std::string();
    if (auto decoded = response->json_body(); decoded && decoded->is_object()) {
        auto code = decoded->find("code");
        if (code != decoded->end() && code->is_string()) answer.code = code->get<std::string>();
    }
    answer.kind = answer_kind(response->status, answer.code);
    answer.error = "HTTP " + response->status_text() + ": " + redact(body, {access_token});
    return answer;
}

UploadAnswer upload_session(backend::BackendCaller& caller, const Totals& totals, const std::string& summary,
                            const std::string& batch_key, const std::optional<Renewal>& renewal) {
    auto request = backend::request("POST", "/rest/v1/work_sessions", "", backend::Prefer::insert);
    backend::set_json_body(request, work_session_body(caller.session(), totals, summary));
    request.headers.emplace_back(kBatchKeyHeader, batch_key);
    if (!renewal) return upload_answer(caller.send(std::move(request)), caller.session().access_token);

    auto on_refused = [&](const http::Response& refused) {
        if (renewal->on_refused) renewal->on_refused(upload_answer(refused, caller.session().access_token));
    };
    auto response = caller.send_renewing(std::move(request), on_refused, renewal->on_failed);
    return upload_answer(response, caller.session().access_token);
}

}  // namespace qm::sync
