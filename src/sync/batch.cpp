#include "sync/batch.hpp"

#include <algorithm>
#include <functional>
#include <limits>

#include "backend/session.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "store/records.hpp"

namespace qm::sync {
namespace {

constexpr int kStoreWriteAttempts = 6;  // each waits up to the store's busy time-out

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

// Runs the writes in one transaction, retrying while another writer holds the
// store; the store's last error when every try failed.
Result<void> in_transaction(db::Connection& conn, const std::function<Result<void>()>& writes) {
    Result<void> done = fail("no attempt");
    for (int attempt = 0; attempt < kStoreWriteAttempts; ++attempt) {
        db::Transaction tx(conn, db::Transaction::Mode::Immediate);
        done = tx.begun();
        if (!done) continue;
        done = writes();
        if (done) done = tx.commit();
        if (done) return done;
    }
    return done;
}

using PendingBatches = std::vector<store::PendingBatch>;

// The account's pending batch: its own, else one that names no account (recorded by
// an earlier version), which the account takes over.
PendingBatches::iterator own_batch(PendingBatches& batches, const std::string& user_id) {
    auto own = std::find_if(batches.begin(), batches.end(), [&](const auto& b) { return b.user_id == user_id; });
    if (own != batches.end()) return own;
    return std::find_if(batches.begin(), batches.end(), [](const auto& b) { return !b.user_id; });
}

// Within the caller's transaction.
Result<void> drop_pending(db::Connection& conn, const std::string& user_id) {
    auto batches = store::read_pending_batches(conn);
    auto own = own_batch(batches, user_id);
    if (own == batches.end()) return {};
    batches.erase(own);
    return store::write_pending_batches(conn, batches);
}

}  // namespace

std::vector<int64_t> Batch::ids() const {
    std::vector<int64_t> out;
    for (const auto& row : rows) out.push_back(row.id);
    return out;
}

Result<Batch> read_batch(db::Connection& conn, const std::optional<std::vector<int64_t>>& only,
                         const std::vector<int64_t>& held) {
    // In id order, so that rows that cannot be read are passed over instead of
    // filling every batch.
    auto stmt = conn.prepare(
        "SELECT id, description, activity_type, duration_seconds, jira_ticket_id, created_at FROM reports "
        "WHERE synced = 0" +
        (only ? " AND id IN (" + id_list(*only) + ")" : std::string()) +
        (held.empty() ? std::string() : " AND id NOT IN (" + id_list(held) + ")") + " ORDER BY id");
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
    batch.key = backend::token_fingerprint(identity.dump(-1, ' ', false, json::error_handler_t::replace));
    return batch;
}

Pending read_pending(db::Connection& conn, const std::string& user_id) {
    Pending pending;
    // An entry of the record that does not read is dropped from it, alone: the other
    // accounts keep their batches, and their rows stay out of this account's upload.
    PendingBatches batches;
    std::size_t dropped = 0;
    auto kept = in_transaction(conn, [&] {
        auto record = store::read_pending_record(conn);
        batches = std::move(record.batches);
        dropped = record.unreadable;
        return dropped == 0 ? Result<void>{} : store::write_pending_batches(conn, batches);
    });
    if (dropped > 0)
        log_line("[CloudSync] Dropped " + std::to_string(dropped) +
                 (dropped == 1 ? " unreadable entry" : " unreadable entries") + " of the pending batch record" +
                 (kept ? "" : " (not stored: " + kept.error() + ")") + "; the other accounts keep their batches");
    auto own = own_batch(batches, user_id);
    for (auto it = batches.begin(); it != batches.end(); ++it) {
        if (it == own) pending.own = it->ids;
        else pending.held.insert(pending.held.end(), it->ids.begin(), it->ids.end());
    }
    return pending;
}

Result<void> remember_pending(db::Connection& conn, const std::string& user_id, const std::vector<int64_t>& ids) {
    return in_transaction(conn, [&] {
        auto batches = store::read_pending_batches(conn);
        if (auto own = own_batch(batches, user_id); own != batches.end()) batches.erase(own);
        batches.push_back({user_id, ids});
        return store::write_pending_batches(conn, batches);
    });
}

void forget_pending(db::Connection& conn, const std::string& user_id) {
    (void)in_transaction(conn, [&] { return drop_pending(conn, user_id); });
}

bool mark_synced(db::Connection& conn, const std::string& user_id, const std::vector<int64_t>& ids) {
    return bool(in_transaction(conn, [&] {
        auto marked = conn.exec("UPDATE reports SET synced = 1 WHERE id IN (" + id_list(ids) + ")");
        return marked ? drop_pending(conn, user_id) : marked;
    }));
}

}  // namespace qm::sync
