#include "agent/history.hpp"

#include <ctime>
#include <limits>

#include "core/time.hpp"
#include "core/text.hpp"
#include "store/store.hpp"

namespace qm::agent {
namespace {

// Sums stay within 32 bits even for hand-edited rows with huge durations.
int32_t saturating_add(int32_t a, int32_t b) {
    int64_t sum = static_cast<int64_t>(a) + b;
    if (sum > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (sum < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(sum);
}

// Totals keyed by text, kept in the order the keys are first met.
template <typename Breakdown, typename Key>
void add_to(std::vector<Breakdown>& totals, const std::string& key, int32_t seconds, Key Breakdown::*key_field) {
    for (auto& item : totals) {
        if (item.*key_field == key) {
            item.total_seconds = saturating_add(item.total_seconds, seconds);
            item.count += 1;
            return;
        }
    }
    Breakdown item;
    item.*key_field = key;
    item.total_seconds = seconds;
    item.count = 1;
    totals.push_back(std::move(item));
}

}  // namespace

ojson to_json(const DayHistoryEntry& entry) {
    ojson out = ojson::object();
    out["time"] = entry.time;
    out["description"] = entry.description;
    out["category"] = entry.category;
    out["ticket"] = optional_json(entry.ticket);
    out["duration_seconds"] = entry.duration_seconds;
    return out;
}

ojson to_json(const TodayHistory& history) {
    ojson entries = ojson::array();
    for (const auto& entry : history.entries) entries.push_back(to_json(entry));
    ojson categories = ojson::array();
    for (const auto& item : history.category_breakdown) {
        ojson element = ojson::object();
        element["category"] = item.category;
        element["total_seconds"] = item.total_seconds;
        element["count"] = item.count;
        categories.push_back(std::move(element));
    }
    ojson tickets = ojson::array();
    for (const auto& item : history.ticket_breakdown) {
        ojson element = ojson::object();
        element["ticket"] = item.ticket;
        element["total_seconds"] = item.total_seconds;
        element["count"] = item.count;
        tickets.push_back(std::move(element));
    }
    ojson out = ojson::object();
    out["entries"] = std::move(entries);
    out["total_seconds"] = history.total_seconds;
    out["category_breakdown"] = std::move(categories);
    out["ticket_breakdown"] = std::move(tickets);
    out["date"] = history.date;
    return out;
}

std::vector<ActivityReport> get_activity_log(AgentSlot& slot, std::optional<uint32_t> limit) {
    std::lock_guard lock(slot.mutex);
    std::vector<ActivityReport> reports;
    if (!slot.agent) return reports;
    auto conn = store::open_store(slot.agent->db_path);
    if (!conn) return reports;
    auto stmt =
        conn->prepare("SELECT id, description, activity_type, synced, created_at FROM reports ORDER BY id DESC LIMIT ?");
    if (!stmt) return reports;
    stmt->bind(1, static_cast<int64_t>(limit.value_or(20)));
    while (stmt->step() == db::Step::Row) {
        auto description = stmt->text(1);
        auto activity_type = stmt->text(2);
        auto created_at = stmt->text(4);
        if (!description || !activity_type || !created_at) continue;
        ActivityReport report;
        report.id = stmt->integer(0);
        report.description = std::move(*description);
        report.activity_type = std::move(*activity_type);
        report.synced = stmt->integer(3) == std::optional<int64_t>(1);
        report.timestamp = utc_text_to_local(*created_at).value_or(*created_at);
        reports.push_back(std::move(report));
    }
    return reports;
}

Result<TodayHistory> get_today_history(AgentSlot& slot) {
    std::lock_guard lock(slot.mutex);
    if (!slot.agent) return fail("Agent not initialized");
    auto conn = store::open_store(slot.agent->db_path);
    if (!conn) return fail(conn.error());

    const std::time_t now = std::time(nullptr);
    TodayHistory history;
    history.date = format_local_time(now, "%Y-%m-%d");

    // The exact test is the local date of created_at; the range around it only lets
    // the index skip the other days and never changes the answer.
    auto stmt = conn->prepare(
        "SELECT created_at, description, activity_type, jira_ticket_id, duration_seconds FROM reports "
        "WHERE created_at >= ?1 AND created_at < ?2 "
        "AND date(created_at, 'localtime') = ?3 "
        "ORDER BY created_at DESC");
    if (!stmt) return fail(stmt.error());
    const UtcRange range = utc_range_around_local_day(now);
    stmt->bind(1, std::string_view(range.from)).bind(2, std::string_view(range.to)).bind(3, std::string_view(history.date));

    while (stmt->step() == db::Step::Row) {
        DayHistoryEntry entry;
        if (auto created_at = stmt->text(0)) entry.time = utc_text_to_local(*created_at).value_or(*created_at);
        entry.description = stmt->text(1).value_or("");
        entry.category = stmt->text(2).value_or("");
        entry.ticket = stmt->text(3);
        auto duration = stmt->integer(4);
        if (duration && *duration >= std::numeric_limits<int32_t>::min() &&
            *duration <= std::numeric_limits<int32_t>::max())
            entry.duration_seconds = static_cast<int32_t>(*duration);
        history.entries.push_back(std::move(entry));
    }

    for (const auto& entry : history.entries) {
        history.total_seconds = saturating_add(history.total_seconds, entry.duration_seconds);
        add_to(history.category_breakdown, entry.category, entry.duration_seconds, &CategoryBreakdown::category);
        if (entry.ticket)
            add_to(history.ticket_breakdown, *entry.ticket, entry.duration_seconds, &TicketBreakdown::ticket);
    }
    return history;
}

}  // namespace qm::agent
