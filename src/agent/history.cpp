#include "agent/history.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <unordered_map>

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
template <typename Breakdown>
class Totals {
public:
    explicit Totals(std::string Breakdown::*key_field) : key_field_(key_field) {}

    void add(const std::string& key, int32_t seconds) {
        auto [found, added] = index_.try_emplace(key, items_.size());
        if (added) {
            Breakdown item;
            item.*key_field_ = key;
            item.total_seconds = seconds;
            item.count = 1;
            items_.push_back(std::move(item));
            return;
        }
        Breakdown& item = items_[found->second];
        item.total_seconds = saturating_add(item.total_seconds, seconds);
        item.count += 1;
    }

    std::vector<Breakdown> take() { return std::move(items_); }

private:
    std::string Breakdown::*key_field_;
    std::vector<Breakdown> items_;
    std::unordered_map<std::string, size_t> index_;
};

// local_day(created_at): the local date of a time in the store's own form as days
// since 1970-01-01, or NULL where the query leaves it to SQLite's date(): any other
// form, an hour that changes the zone's offset, and the years outside 1971 to 2037,
// for which SQLite's 'localtime' does not ask the zone.
void local_day(sqlite3_context* context, int, sqlite3_value** args) {
    constexpr std::time_t kFrom1971 = 365 * 86400, kUntil2038 = 2145916800;
    std::optional<std::time_t> wall;
    if (sqlite3_value_type(args[0]) == SQLITE_TEXT) {
        const std::string_view text(reinterpret_cast<const char*>(sqlite3_value_text(args[0])),
                                    static_cast<size_t>(sqlite3_value_bytes(args[0])));
        auto moment = text.size() == 19 ? read_utc_date_time(text, " ", false) : std::nullopt;
        if (moment && *moment >= kFrom1971 && *moment < kUntil2038)
            wall = static_cast<LocalClock*>(sqlite3_user_data(context))->wall_clock(*moment);
    }
    if (wall) sqlite3_result_int64(context, *wall / 86400);
    else sqlite3_result_null(context);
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
    LocalClock clock;  // outlives the connection that calls it
    auto conn = store::open_store(slot.agent->db_path);
    if (!conn) return fail(conn.error());
    if (sqlite3_create_function_v2(conn->raw(), "local_day", 1, SQLITE_UTF8, &clock, local_day, nullptr, nullptr,
                                   nullptr) != SQLITE_OK)
        return fail(conn->error_message());

    const std::time_t now = std::time(nullptr);
    TodayHistory history;
    history.date = format_local_time(now, "%Y-%m-%d");

    // The exact test is the local date of created_at; the range around it only lets
    // the index skip the other days and never changes the answer. local_day answers
    // that test for the store's own form at a fraction of date()'s cost. Reading in
    // index order takes each report's row right after the one before; latest first
    // is that order reversed.
    auto stmt = conn->prepare(
        "SELECT created_at, description, activity_type, jira_ticket_id, duration_seconds FROM reports "
        "WHERE created_at >= ?1 AND created_at < ?2 "
        "AND coalesce(local_day(created_at) = ?4, date(created_at, 'localtime') = ?3) "
        "ORDER BY created_at, id");
    if (!stmt) return fail(stmt.error());
    const UtcRange range = utc_range_around_local_day(now);
    stmt->bind(1, std::string_view(range.from)).bind(2, std::string_view(range.to)).bind(3, std::string_view(history.date));
    // Today as days since 1970; NULL (date() for every row) should the date not read back.
    if (auto midnight = read_utc_date_time(history.date + " 00:00:00", " ", false))
        stmt->bind(4, static_cast<int64_t>(*midnight / 86400));
    else
        stmt->bind_null(4);

    while (stmt->step() == db::Step::Row) {
        DayHistoryEntry entry;
        if (auto created_at = stmt->text(0)) entry.time = clock.to_local(*created_at).value_or(*created_at);
        entry.description = stmt->text(1).value_or("");
        entry.category = stmt->text(2).value_or("");
        entry.ticket = stmt->text(3);
        auto duration = stmt->integer(4);
        if (duration && *duration >= std::numeric_limits<int32_t>::min() &&
            *duration <= std::numeric_limits<int32_t>::max())
            entry.duration_seconds = static_cast<int32_t>(*duration);
        history.entries.push_back(std::move(entry));
    }
    std::reverse(history.entries.begin(), history.entries.end());

    Totals<CategoryBreakdown> categories(&CategoryBreakdown::category);
    Totals<TicketBreakdown> tickets(&TicketBreakdown::ticket);
    for (const auto& entry : history.entries) {
        history.total_seconds = saturating_add(history.total_seconds, entry.duration_seconds);
        categories.add(entry.category, entry.duration_seconds);
        if (entry.ticket) tickets.add(*entry.ticket, entry.duration_seconds);
    }
    history.category_breakdown = categories.take();
    history.ticket_breakdown = tickets.take();
    return history;
}

}  // namespace qm::agent
