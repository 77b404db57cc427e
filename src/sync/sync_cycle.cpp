#include <algorithm>
#include <ctime>
#include <limits>
#include <mutex>

#include "agent/sync_thread.hpp"
#include "backend/backend.hpp"
#include "core/endpoints.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "oauth/oauth_client.hpp"
#include "store/store.hpp"
#include "sync/sync.hpp"

namespace qm::sync {
namespace {

constexpr const char* kSummaryFailed = "Summary generation failed";
constexpr int kStoreWriteAttempts = 6;  // each waits up to the store's busy time-out

// Cycles of the sync thread and of force_sync_now never overlap: a second cycle would
// read the same unsynced rows and upload them again.
std::mutex& cycle_mutex() {
    static auto* mutex = new std::mutex();  // the sync thread may outlive static destruction
    return *mutex;
}

// The batch whose upload may have reached the backend without the rows being marked
// (no answer in time, the marking refused, the program ended). It goes again, row
// for row, before any other, so the backend can recognise it by its key.
constexpr const char* kPendingKey = "sync_pending_batch";

int32_t saturate(int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

std::optional<std::string> readable_text(const db::Statement& stmt, int column) {
    auto text = stmt.text(column);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return text;
}

// The row's five values, or nothing when one of them cannot be read as its type.
std::optional<BatchRow> read_row(const db::Statement& stmt) {
    BatchRow row;
    auto id = stmt.integer(0);
    auto description = readable_text(stmt, 1);
    auto activity_type = readable_text(stmt, 2);
    auto duration = stmt.integer(3);
    if (!id || !description || !activity_type || !duration) return std::nullopt;
    if (*duration < std::numeric_limits<int32_t>::min() || *duration > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    if (!stmt.is_null(4)) {
        row.jira_ticket_id = readable_text(stmt, 4);
        if (!row.jira_ticket_id) return std::nullopt;
    }
    row.id = *id;
    row.description = std::move(*description);
    row.activity_type = std::move(*activity_type);
    row.duration_seconds = static_cast<int32_t>(*duration);
    return row;
}

std::string id_list(const std::vector<int64_t>& ids) {
    std::string out;
    for (int64_t id : ids) {
        if (!out.empty()) out += ',';
        out += std::to_string(id);
    }
    return out;
}

// Runs the statements in one transaction, retrying while another writer holds the
// store; the store's last error when every try failed.
Result<void> exec_in_transaction(db::Connection& conn, const std::vector<std::string>& statements) {
    Result<void> done = fail("no attempt");
    for (int attempt = 0; attempt < kStoreWriteAttempts; ++attempt) {
        done = conn.exec("BEGIN IMMEDIATE");
        if (!done) continue;
        for (const auto& sql : statements)
            if (done) done = conn.exec(sql);
        if (done) done = conn.exec("COMMIT");
        if (done) return done;
        (void)conn.exec("ROLLBACK");
    }
    return done;
}

// Marks the rows synced and drops the pending batch, both or neither.
bool mark_synced(db::Connection& conn, const std::vector<int64_t>& ids) {
    return bool(exec_in_transaction(conn, {"UPDATE reports SET synced = 1 WHERE id IN (" + id_list(ids) + ")",
                                           std::string("DELETE FROM config WHERE key = '") + kPendingKey + "'"}));
}

Result<void> remember_pending(db::Connection& conn, const std::vector<int64_t>& ids) {
    return exec_in_transaction(conn, {std::string("INSERT OR REPLACE INTO config (key, value) VALUES ('") +
                                      kPendingKey + "', '[" + id_list(ids) + "]')"});
}

void forget_pending(db::Connection& conn) {
    (void)exec_in_transaction(conn, {std::string("DELETE FROM config WHERE key = '") + kPendingKey + "'"});
}

// The ids of the pending batch; an unreadable record counts as none.
std::optional<std::vector<int64_t>> pending_ids(db::Connection& conn) {
    auto stmt = conn.prepare(std::string("SELECT value FROM config WHERE key = '") + kPendingKey + "'");
    if (!stmt || stmt->step() != db::Step::Row) return std::nullopt;
    auto text = stmt->text(0);
    json ids = text ? json::parse(*text, nullptr, false) : json();
    if (!ids.is_array() || ids.empty()) return std::nullopt;
    std::vector<int64_t> out;
    for (const auto& id : ids) {
        if (!id.is_number_integer()) return std::nullopt;
        out.push_back(id.get<int64_t>());
    }
    return out;
}

std::vector<int64_t> ids_of(const Batch& batch) {
    std::vector<int64_t> ids;
    for (const auto& row : batch.rows) ids.push_back(row.id);
    return ids;
}

bool is_token_refusal(const std::string& error) {
    return error.find("401") != std::string::npos || error.find("PGRST3") != std::string::npos;
}

std::string body_text(const http::Response& response) {
    return response.body_error.empty() ? response.body : std::string();
}

}  // namespace

Result<Batch> read_batch(db::Connection& conn, const std::optional<std::vector<int64_t>>& only) {
    // In id order, so that rows that cannot be read are passed over instead of
    // filling every batch.
    auto stmt = conn.prepare(
        "SELECT id, description, activity_type, duration_seconds, jira_ticket_id, created_at FROM reports "
        "WHERE synced = 0" +
        (only ? " AND id IN (" + id_list(*only) + ")" : std::string()) + " ORDER BY id");
    if (!stmt) return fail(stmt.error());

    Batch batch;
    int64_t total = 0;
    std::map<std::string, int64_t> per_category;
    std::map<std::string, int64_t> per_ticket;
    json identity = json::array();
    while (batch.rows.size() < static_cast<size_t>(kBatchSize) && stmt->step() == db::Step::Row) {
        auto row = read_row(*stmt);
        if (!row) continue;
        batch.task_list += "- [" + row->activity_type + "] " + row->description + "\n";
        per_category[row->activity_type] += row->duration_seconds;
        if (row->jira_ticket_id && !row->jira_ticket_id->empty()) per_ticket[*row->jira_ticket_id] += row->duration_seconds;
        total += row->duration_seconds;
        identity.push_back({row->id, optional_json(stmt->text(5)), row->activity_type, row->duration_seconds,
                            optional_json(row->jira_ticket_id), row->description});
        batch.rows.push_back(std::move(*row));
    }
    for (const auto& [name, seconds] : per_category) batch.totals.per_category[name] = saturate(seconds);
    for (const auto& [name, seconds] : per_ticket) batch.totals.per_ticket[name] = saturate(seconds);
    batch.totals.total = saturate(total);
    batch.key = token_fingerprint(identity.dump(-1, ' ', false, json::error_handler_t::replace));
    return batch;
}

std::string summary_prompt(const std::string& task_list) {
    return "You are an Activity Summarizer. Below is a list of tasks performed by a developer.\n"
           "    \n"
           "    TASKS:\n"
           "    " +
           task_list +
           "\n"
           "    \n"
           "    INSTRUCTIONS:\n"
           "    - Write a short 1-paragraph summary of what was actually done.\n"
           "    - ONLY use the information provided in the TASKS list.\n"
           "    - Do NOT invent or assume any other work.\n"
           "    - Be concise but specific.\n"
           "    ";
}

ojson summary_request(const std::string& task_list) {
    ojson message = ojson::object();
    message["content"] = summary_prompt(task_list);
    message["role"] = "user";
    ojson body = ojson::object();
    body["max_tokens"] = 500;
    body["messages"] = ojson::array({message});
    body["model"] = endpoints::kLocalModelName;
    body["stream"] = false;
    body["temperature"] = 0.3;
    return body;
}

std::string summarize(const std::string& task_list) {
    http::Request request;
    request.method = "POST";
    request.url = endpoints::llm_base_url() + "/v1/chat/completions";
    request.body = to_json_text(summary_request(task_list));
    request.content_type = "application/json";
    request.timeout_ms = 60000;
    auto response = http::send(request);
    if (!response || !response->ok()) return kSummaryFailed;
    auto body = response->json_body();
    if (!body || !body->is_object()) return kSummaryFailed;
    auto choices = body->find("choices");
    if (choices == body->end() || !choices->is_array() || choices->empty()) return kSummaryFailed;
    const json& first = (*choices)[0];
    if (!first.is_object() || !first.contains("message") || !first["message"].is_object()) return kSummaryFailed;
    const json& message = first["message"];
    auto content = message.find("content");
    if (content == message.end() || !content->is_string() || content->get_ref<const std::string&>().empty())
        return kSummaryFailed;
    return content->get<std::string>();
}

ojson work_session_body(const UserSession& session, const Totals& totals, const std::string& summary) {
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

UploadAnswer upload_session(const UserSession& session, const Totals& totals, const std::string& summary,
                            const std::string& batch_key) {
    auto request = backend::request("POST", "/rest/v1/work_sessions", session.access_token, backend::Prefer::insert);
    backend::set_json_body(request, work_session_body(session, totals, summary));
    request.headers.emplace_back(kBatchKeyHeader, batch_key);
    request.timeout_ms = 30000;
    UploadAnswer answer;
    auto response = http::send(request);
    if (!response) {
        answer.error = response.error();
        return answer;
    }
    answer.status = response->status;
    if (response->ok()) {
        answer.kind = UploadAnswer::Kind::Stored;
        return answer;
    }
    const std::string body = oauth::redact(body_text(*response), {session.access_token});
    if (auto decoded = response->json_body(); decoded && decoded->is_object()) {
        auto code = decoded->find("code");
        if (code != decoded->end() && code->is_string()) answer.code = code->get<std::string>();
    }
    answer.kind = response->status == 409 && answer.code == "23505" ? UploadAnswer::Kind::AlreadyThere
                                                                    : UploadAnswer::Kind::Refused;
    answer.error = "HTTP " + response->status_text() + ": " + body;
    return answer;
}

Result<std::string> perform_sync(const std::string& db_path) {
    std::lock_guard cycle(cycle_mutex());
    auto conn = store::open_store(db_path);
    if (!conn) return fail(conn.error());

    auto session = get_user_session(*conn);
    if (!session) {
        log_line("[CloudSync] No user session found. Sync disabled.");
        return std::string("Not logged in - sync disabled");
    }

    // A batch that may already be at the backend goes first and unchanged: with rows
    // added it would be a new batch, and its reports would count twice.
    const auto pending = pending_ids(*conn);
    auto batch = read_batch(*conn, pending);
    if (batch && pending && batch->rows.empty()) {
        forget_pending(*conn);
        batch = read_batch(*conn);
    }
    if (!batch) return fail(batch.error());
    if (batch->rows.empty()) {
        log_line("[CloudSync] No new reports to sync.");
        return std::string("No new activity to report.");
    }
    const std::string count = std::to_string(batch->rows.size());
    log_line("[CloudSync] Summarizing " + count + " reports...");
    const std::string summary = summarize(batch->task_list);

    const std::vector<int64_t> ids = ids_of(*batch);
    UploadAnswer answer;
    if (!pending) {
        // Recorded before it leaves, so that no ending of the program can lose track of it.
        if (auto recorded = remember_pending(*conn, ids); !recorded) {
            answer.error = "Could not record the batch in the local store: " + recorded.error();
            log_line("[CloudSync] Upload failed: " + answer.error);
            return "(Cloud Upload Failed: " + answer.error + ")\n\nLOCAL SUMMARY:\n" + summary;
        }
    }
    bool maybe_delivered = pending.has_value();
    auto send = [&](const UserSession& as) {
        answer = upload_session(as, batch->totals, summary, batch->key);
        maybe_delivered = maybe_delivered || answer.kind == UploadAnswer::Kind::NotSent;
    };

    UserSession current = *session;
    send(current);
    if (!answer.accepted() && is_token_refusal(answer.error)) {
        log_line("[CloudSync] Auth error detected (" + answer.error + "), attempting JWT refresh...");
        auto renewed = refresh_supabase_token(current);
        if (!renewed) {
            log_line("[CloudSync] Token refresh failed: " + renewed.error());
        } else {
            current = *renewed;
            send(current);
        }
    }
    if (answer.kind == UploadAnswer::Kind::Refused && answer.status == 403 && answer.code == "42501" &&
        current.team_id) {
        // Row-level security lets a user tag work only with a team they belong to.
        const std::string team = *current.team_id;
        log_line("[CloudSync] Upload refused for team " + team +
                 " (not a member of it any more?): sending the work session without a team");
        current.team_id.reset();
        send(current);
        if (answer.accepted()) {
            log_line("[CloudSync] No longer a member of team " + team + ": active team cleared");
            if (auto cleared = clear_active_team(team); !cleared)
                log_line("[CloudSync] Could not clear the active team: " + cleared.error());
        }
    }
    if (!answer.accepted()) {
        // Refused outright at every try: nothing of it is at the backend, and the next
        // cycle may batch these rows with newer ones.
        if (!maybe_delivered) forget_pending(*conn);
        log_line("[CloudSync] Upload failed: " + answer.error);
        return "(Cloud Upload Failed: " + answer.error + ")\n\nLOCAL SUMMARY:\n" + summary;
    }

    if (answer.kind == UploadAnswer::Kind::AlreadyThere)
        log_line("[CloudSync] The backend already holds this work session (sent before); counted once");
    log_line("[CloudSync] Upload success for user: " + session->email);
    // Exactly the uploaded rows; reports saved meanwhile stay for the next cycle. When
    // the marking fails the batch stays pending and goes again, to be recognised.
    (void)mark_synced(*conn, ids);
    log_line("[CloudSync] Processed " + count + " reports.");
    return summary;
}

Result<std::string> force_sync_now() {
    auto result = perform_sync(store::store_path());
    if (!result) return fail("Sync failed: " + result.error());
    return "Sync Report:\n\n" + *result;
}

Result<void> upload_activity_report(const std::string& description, const std::string& category,
                                    const std::optional<std::string>& jira_ticket_id, int32_t duration_seconds) {
    auto conn = store::get_db_conn();
    if (!conn) return fail(conn.error());
    auto session = get_user_session(*conn);
    if (!session) return fail("Not logged in");

    ojson body = ojson::object();
    body["captured_at"] = rfc3339_utc_now();
    body["category"] = category;
    body["description"] = description;
    body["duration_seconds"] = duration_seconds;
    body["jira_ticket_id"] = optional_json(jira_ticket_id);
    body["team_id"] = optional_json(session->team_id);
    body["user_id"] = session->user_id;
    auto request =
        backend::request("POST", "/rest/v1/activity_reports", session->access_token, backend::Prefer::insert);
    backend::set_json_body(request, body);
    request.timeout_ms = 30000;
    auto response = http::send(request);
    if (!response) return fail(response.error());
    if (!response->ok()) {
        const char* kind = response->status >= 500 ? "server error" : "client error";
        return fail(std::string("HTTP status ") + kind + " (" + response->status_text() + ") for url (" +
                    request.url + ")");
    }
    return {};
}

void register_sync_cycle() {
    agent::set_sync_cycle([](const std::string& db_path) { (void)perform_sync(db_path); });
}

}  // namespace qm::sync
