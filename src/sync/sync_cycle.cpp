#include <algorithm>
#include <ctime>
#include <limits>
#include <mutex>
#include <set>

#include "agent/sync_thread.hpp"
#include "backend/backend.hpp"
#include "core/endpoints.hpp"
#include "core/text.hpp"
#include "store/store.hpp"
#include "sync/log.hpp"
#include "sync/sync.hpp"

namespace qm::sync {
namespace {

constexpr const char* kSummaryFailed = "Summary generation failed";
constexpr int kMarkAttempts = 6;  // each waits up to the store's busy time-out

// Cycles of the sync thread and of force_sync_now never overlap: a second cycle would
// read the same unsynced rows and upload them again.
std::mutex& cycle_mutex() {
    static auto* mutex = new std::mutex();  // the sync thread may outlive static destruction
    return *mutex;
}

// Ids whose work session the backend accepted but which the store refused to mark
// (busy for longer than every retry). They are marked first in the next cycle and
// never read into a batch meanwhile. Guarded by cycle_mutex().
std::map<std::string, std::vector<int64_t>>& unmarked_ids() {
    static auto* ids = new std::map<std::string, std::vector<int64_t>>();
    return *ids;
}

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

// Marks the rows synced, retrying while another writer holds the store.
bool mark_synced(db::Connection& conn, const std::vector<int64_t>& ids) {
    const std::string sql = "UPDATE reports SET synced = 1 WHERE id IN (" + id_list(ids) + ")";
    for (int attempt = 0; attempt < kMarkAttempts; ++attempt)
        if (conn.exec(sql)) return true;
    return false;
}

bool is_token_refusal(const std::string& error) {
    return error.find("401") != std::string::npos || error.find("PGRST3") != std::string::npos;
}

std::string body_text(const http::Response& response) {
    return response.body_error.empty() ? response.body : std::string();
}

}  // namespace

Result<Batch> read_batch(db::Connection& conn, const std::vector<int64_t>& skip) {
    // In id order, so that rows that cannot be read are passed over instead of
    // filling every batch.
    auto stmt = conn.prepare(
        "SELECT id, description, activity_type, duration_seconds, jira_ticket_id FROM reports "
        "WHERE synced = 0 ORDER BY id");
    if (!stmt) return fail(stmt.error());
    const std::set<int64_t> skipped(skip.begin(), skip.end());

    Batch batch;
    int64_t total = 0;
    std::map<std::string, int64_t> per_category;
    std::map<std::string, int64_t> per_ticket;
    while (batch.rows.size() < static_cast<size_t>(kBatchSize) && stmt->step() == db::Step::Row) {
        auto row = read_row(*stmt);
        if (!row || skipped.count(row->id)) continue;
        batch.task_list += "- [" + row->activity_type + "] " + row->description + "\n";
        per_category[row->activity_type] += row->duration_seconds;
        if (row->jira_ticket_id && !row->jira_ticket_id->empty()) per_ticket[*row->jira_ticket_id] += row->duration_seconds;
        total += row->duration_seconds;
        batch.rows.push_back(std::move(*row));
    }
    for (const auto& [name, seconds] : per_category) batch.totals.per_category[name] = saturate(seconds);
    for (const auto& [name, seconds] : per_ticket) batch.totals.per_ticket[name] = saturate(seconds);
    batch.totals.total = saturate(total);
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

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<nanoseconds>(when.time_since_epoch());
    auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
    auto nanos = (since_epoch - seconds).count();
    if (nanos < 0) {
        nanos += 1000000000;
        seconds -= std::chrono::seconds(1);
    }
    std::string out = format_utc_time(static_cast<std::time_t>(seconds.count()), "%Y-%m-%dT%H:%M:%S");
    if (nanos != 0) {
        char fraction[32];  // room for any long long, which the compiler cannot rule out
        if (nanos % 1000000 == 0) std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(nanos / 1000000));
        else if (nanos % 1000 == 0) std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(nanos / 1000));
        else std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
        out += fraction;
    }
    return out + "+00:00";
}

std::string rfc3339_utc_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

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

Result<void> upload_session(const UserSession& session, int32_t total, const std::string& summary,
                            const std::map<std::string, int32_t>& per_category,
                            const std::map<std::string, int32_t>& per_ticket) {
    auto request = backend::request("POST", "/rest/v1/work_sessions", session.access_token, backend::Prefer::insert);
    backend::set_json_body(request, work_session_body(session, Totals{per_category, per_ticket, total}, summary));
    request.timeout_ms = 30000;
    auto response = http::send(request);
    if (!response) return fail(response.error());
    if (response->ok()) return {};
    return fail("HTTP " + response->status_text() + ": " + body_text(*response));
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

    auto& unmarked = unmarked_ids()[db_path];
    if (!unmarked.empty() && mark_synced(*conn, unmarked)) unmarked.clear();

    auto batch = read_batch(*conn, unmarked);
    if (!batch) return fail(batch.error());
    if (batch->rows.empty()) {
        log_line("[CloudSync] No new reports to sync.");
        return std::string("No new activity to report.");
    }
    const std::string count = std::to_string(batch->rows.size());
    log_line("[CloudSync] Summarizing " + count + " reports...");
    const std::string summary = summarize(batch->task_list);

    const Totals& totals = batch->totals;
    auto uploaded = upload_session(*session, totals.total, summary, totals.per_category, totals.per_ticket);
    if (!uploaded && is_token_refusal(uploaded.error())) {
        log_line("[CloudSync] Auth error detected (" + uploaded.error() + "), attempting JWT refresh...");
        auto renewed = refresh_supabase_token(*session);
        if (!renewed) {
            log_line("[CloudSync] Token refresh failed: " + renewed.error());
        } else {
            uploaded = upload_session(*renewed, totals.total, summary, totals.per_category, totals.per_ticket);
        }
    }
    if (!uploaded) {
        log_line("[CloudSync] Upload failed: " + uploaded.error());
        return "(Cloud Upload Failed: " + uploaded.error() + ")\n\nLOCAL SUMMARY:\n" + summary;
    }

    log_line("[CloudSync] Upload success for user: " + session->email);
    std::vector<int64_t> ids;
    for (const auto& row : batch->rows) ids.push_back(row.id);
    // Exactly the uploaded rows; reports saved meanwhile stay for the next cycle.
    if (!mark_synced(*conn, ids)) unmarked.insert(unmarked.end(), ids.begin(), ids.end());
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
