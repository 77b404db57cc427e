// The batch a sync cycle uploads, as the local store holds it: the unsynced reports
// it reads, the pending record that survives an upload without an answer, and the
// marking of the uploaded rows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "store/db.hpp"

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

    std::vector<int64_t> ids() const;
};

// Reads up to kBatchSize readable unsynced rows in id order; unreadable rows are
// passed over, so they never hold back later reports. With `only`, just those rows;
// rows in `held` are left out. A store failure while stepping ends the reading;
// failing to prepare the query is an error.
Result<Batch> read_batch(db::Connection& conn, const std::optional<std::vector<int64_t>>& only = std::nullopt,
                         const std::vector<int64_t>& held = {});

// What the pending record holds for one account: the batch that may be at the
// backend for it (its own, or one recorded by an earlier version for no account), and
// the rows of other accounts' batches, which wait for their own accounts. An entry
// of the record that does not read is dropped from it, with one log line.
struct Pending {
    std::optional<std::vector<int64_t>> own;
    std::vector<int64_t> held;
};
Pending read_pending(db::Connection& conn, const std::string& user_id);

// Records the account's batch as pending before it leaves, in place of its earlier
// one, so that no ending of the program can lose track of it.
Result<void> remember_pending(db::Connection& conn, const std::string& user_id, const std::vector<int64_t>& ids);
// Drops the account's pending batch; a failure leaves it to be tried again.
void forget_pending(db::Connection& conn, const std::string& user_id);
// Marks the rows synced and drops the account's pending batch, both or neither.
bool mark_synced(db::Connection& conn, const std::string& user_id, const std::vector<int64_t>& ids);

}  // namespace qm::sync
