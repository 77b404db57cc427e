// The sync cycle: each batch of unsynced activity reports goes to the team backend as
// one work session with a summary written by the local model, and is then marked
// synced. Also the single report upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "store/db.hpp"
#include "sync/user_session.hpp"

namespace qm::sync {

inline constexpr int kBatchSize = 50;

// One unsynced report as the cycle reads it.
struct BatchRow {
    int64_t id = 0;
    std::string description;
    std::string activity_type;
    int32_t duration_seconds = 0;
    std::optional<std::string> jira_ticket_id;
};

// Seconds per activity type and per ticket (byte order of the names), and the sum.
struct Totals {
    std::map<std::string, int32_t> per_category;
    std::map<std::string, int32_t> per_ticket;
    int32_t total = 0;
};

struct Batch {
    std::vector<BatchRow> rows;
    Totals totals;
    std::string task_list;  // "- [type] description\n" per row
    // What the backend recognises a repeat of this batch by: a digest of its rows'
    // ids, times and contents, so the same rows always give the same key.
    std::string key;
};

// Reads up to kBatchSize readable unsynced rows in id order; unreadable rows are
// passed over, so they never hold back later reports. With `only`, just those rows.
// A store failure while stepping ends the reading; failing to prepare the query is
// an error.
Result<Batch> read_batch(db::Connection& conn, const std::optional<std::vector<int64_t>>& only = std::nullopt);

// The prompt that asks the local model to summarise a task list.
std::string summary_prompt(const std::string& task_list);
// The chat-completions request body for that prompt.
ojson summary_request(const std::string& task_list);
// The model's summary, or "Summary generation failed" on any failure.
std::string summarize(const std::string& task_list);

// The work session as the backend's table receives it (keys in byte order).
ojson work_session_body(const UserSession& session, const Totals& totals, const std::string& summary);

// The header that carries a batch's key; the backend keeps one work session per
// user and key.
inline constexpr const char* kBatchKeyHeader = "X-Batch-Key";

// What the backend made of one work session.
struct UploadAnswer {
    enum class Kind {
        Stored,
        AlreadyThere,  // a repeat of a batch it holds (409, unique violation 23505)
        Refused,       // any other answer outside 200 to 299
        NotSent,       // no answer: it may or may not have been stored
    };
    Kind kind = Kind::NotSent;
    long status = 0;
    std::string code;   // PostgREST's error code of a refusal, when it gave one
    std::string error;  // "HTTP <status>: <body>", or the HTTP client's text
    bool accepted() const { return kind == Kind::Stored || kind == Kind::AlreadyThere; }
};

// POSTs one work session tagged with the batch key; the error text never holds the
// access token, whatever the backend echoes.
UploadAnswer upload_session(const UserSession& session, const Totals& totals, const std::string& summary,
                            const std::string& batch_key);

// One sync cycle on the store at db_path: its result text, or an error text when the
// store cannot be opened or queried. Cycles of the process never overlap.
Result<std::string> perform_sync(const std::string& db_path);

// The command: "Sync Report:\n\n<result>" or "Sync failed: <error>".
Result<std::string> force_sync_now();

// One report to the backend's activity reports; reports in the store are untouched.
Result<void> upload_activity_report(const std::string& description, const std::string& category,
                                    const std::optional<std::string>& jira_ticket_id, int32_t duration_seconds);

// Makes perform_sync the cycle of the agent's sync thread.
void register_sync_cycle();

}  // namespace qm::sync
