#include <mutex>

#include "backend/backend.hpp"
#include "backend/caller.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "store/records.hpp"
#include "store/store.hpp"
#include "sync/batch.hpp"
#include "sync/summary.hpp"
#include "sync/sync.hpp"
#include "sync/work_session.hpp"

namespace qm::sync {
namespace {

using backend::UserSession;

// Cycles of the sync thread and of force_sync_now never overlap: a second cycle would
// read the same unsynced rows and upload them again.
std::mutex& cycle_mutex() {
    static auto* mutex = new std::mutex();  // the sync thread may outlive static destruction
    return *mutex;
}

}  // namespace

Result<std::string> perform_sync(const std::string& db_path) {
    std::lock_guard cycle(cycle_mutex());
    auto conn = store::open_store(db_path);
    if (!conn) return fail(conn.error());

    auto session = backend::get_user_session(*conn);
    if (!session) {
        log_line("[CloudSync] No user session found. Sync disabled.");
        return std::string("Not logged in - sync disabled");
    }

    // A batch that may already be at the backend goes first and unchanged: with rows
    // added it would be a new batch, and its reports would count twice. It goes only
    // for the account it was sent for: under another, the backend would keep it a
    // second time. Rows of other accounts' batches wait for those accounts.
    const std::string& user_id = session->user_id;
    Pending pending = read_pending(*conn, user_id);
    Result<Batch> batch = fail("no batch read");
    if (pending.own) {
        batch = read_batch(*conn, pending.own);
        if (batch && batch->rows.empty()) {  // its rows are gone, marked or unreadable
            forget_pending(*conn, user_id);
            pending.own.reset();
        }
    }
    if (!pending.own) batch = read_batch(*conn, std::nullopt, pending.held);
    if (!batch) return fail(batch.error());
    if (batch->rows.empty()) {
        log_line("[CloudSync] No new reports to sync.");
        return std::string("No new activity to report.");
    }
    const std::string count = std::to_string(batch->rows.size());
    log_line("[CloudSync] Summarizing " + count + " reports...");
    const std::string summary = summarize(batch->task_list);

    // Recorded for this account before it leaves, whatever became of an earlier
    // record, so that no ending of the program can lose track of it.
    const std::vector<int64_t> ids = batch->ids();
    if (auto recorded = remember_pending(*conn, user_id, ids); !recorded) {
        const std::string error = "Could not record the batch in the local store: " + recorded.error();
        log_line("[CloudSync] Upload failed: " + error);
        return "(Cloud Upload Failed: " + error + ")\n\nLOCAL SUMMARY:\n" + summary;
    }

    backend::BackendCaller caller(*session);
    Renewal renewal{
        [](const UploadAnswer& refused) {
            log_line("[CloudSync] Auth error detected (" + refused.error + "), attempting JWT refresh...");
        },
        [](const std::string& error) { log_line("[CloudSync] Token refresh failed: " + error); },
    };
    UploadAnswer answer = upload_session(caller, batch->totals, summary, batch->key, renewal);

    const UserSession& current = caller.session();
    if (answer.kind == UploadAnswer::Kind::Refused && answer.status == 403 && answer.code == "42501" &&
        current.team_id) {
        // Row-level security lets a user tag work only with a team they belong to.
        const std::string team = *current.team_id;
        log_line("[CloudSync] Upload refused for team " + team +
                 " (not a member of it any more?): sending the work session without a team");
        UserSession without_team = current;
        without_team.team_id.reset();
        backend::BackendCaller untagged(without_team);
        answer = upload_session(untagged, batch->totals, summary, batch->key);
        if (answer.accepted()) {
            log_line("[CloudSync] No longer a member of team " + team + ": active team cleared");
            if (auto cleared = backend::clear_active_team(team); !cleared)
                log_line("[CloudSync] Could not clear the active team: " + cleared.error());
        }
    }
    if (!answer.accepted()) {
        // Only a refusal says the backend left this batch out, and then its rows may go
        // with newer ones. Whatever else came (no answer, a 5xx) it may be there and
        // goes again unchanged; so does a batch sent before when now only its token was
        // refused, which says nothing of the earlier send.
        const bool sent_before = pending.own.has_value();
        if (answer.kind == UploadAnswer::Kind::Refused && !(sent_before && answer.token_refused()))
            forget_pending(*conn, user_id);
        log_line("[CloudSync] Upload failed: " + answer.error);
        return "(Cloud Upload Failed: " + answer.error + ")\n\nLOCAL SUMMARY:\n" + summary;
    }

    if (answer.kind == UploadAnswer::Kind::AlreadyThere)
        log_line("[CloudSync] The backend already holds this work session (sent before); counted once");
    log_line("[CloudSync] Upload success for user: " + session->email);
    // Exactly the uploaded rows; reports saved meanwhile stay for the next cycle. When
    // the marking fails the batch stays pending and goes again, to be recognised.
    (void)mark_synced(*conn, user_id, ids);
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
    auto session = backend::get_user_session(*conn);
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

}  // namespace qm::sync
