#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "agent/history.hpp"
#include "core/time.hpp"
#include "store_fixture.hpp"

namespace qm::agent {
namespace {

using qm::testing::ScopedEnv;
using qm::testing::StoreTest;

// Switches the process's local zone for one test (POSIX TZ rules need no tz database).
class LocalZone {
public:
    explicit LocalZone(const char* tz) : env_(std::make_unique<ScopedEnv>("TZ", tz)) { tzset(); }
    ~LocalZone() {
        env_.reset();
        tzset();
    }

private:
    std::unique_ptr<ScopedEnv> env_;
};

std::string utc_text(std::time_t moment) {
    std::tm utc{};
    gmtime_r(&moment, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &utc);
    return buffer;
}

// The moment of hh:mm local time today (offset_days from today).
std::time_t local_today_at(int hour, int minute, int offset_days = 0) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    local.tm_mday += offset_days;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = 0;
    local.tm_isdst = -1;
    return mktime(&local);
}

class HistoryTest : public StoreTest {
protected:
    void SetUp() override { initialize_agent(slot); }

    void insert(const std::string& created_at, const std::string& category, const char* ticket = nullptr,
                const char* duration = "30") {
        // clang-format off
        exec("INSERT INTO reports (description, activity_type, created_at, jira_ticket_id, duration_seconds) "
             "VALUES ('d', '" + category + "', '" + created_at + "', " +
             (ticket ? "'" + std::string(ticket) + "'" : "NULL") + ", " + duration + ")");
        // clang-format on
    }
};

TEST_F(HistoryTest, EmptyStore) {
    EXPECT_TRUE(get_activity_log(slot, std::nullopt).empty());
    auto history = get_today_history(slot);
    ASSERT_TRUE(history);
    EXPECT_EQ(to_json(*history).dump(),
              R"({"entries":[],"total_seconds":0,"category_breakdown":[],"ticket_breakdown":[],"date":")" +
                  local_time_now("%Y-%m-%d") + R"("})");
}

TEST_F(HistoryTest, EmptySlot) {
    AgentSlot empty;
    EXPECT_TRUE(get_activity_log(empty, 5).empty());
    auto history = get_today_history(empty);
    ASSERT_FALSE(history);
    EXPECT_EQ(history.error(), "Agent not initialized");
}

TEST_F(HistoryTest, LogLimitsAndOrder) {
    for (int i = 0; i < 25; ++i) save_activity(slot, "report " + std::to_string(i), "Coding", std::nullopt);
    auto log = get_activity_log(slot, std::nullopt);
    ASSERT_EQ(log.size(), 20u);
    EXPECT_EQ(log.front().description, "report 24");
    EXPECT_EQ(log.back().description, "report 5");
    EXPECT_TRUE(get_activity_log(slot, 0).empty());
    EXPECT_EQ(get_activity_log(slot, 3).size(), 3u);
}

TEST_F(HistoryTest, LogTimestampMatchesTheSavedReport) {
    auto saved = save_activity(slot, "now", "Coding", std::nullopt);
    auto log = get_activity_log(slot, 1);
    ASSERT_EQ(log.size(), 1u);
    std::tm a{}, b{};
    strptime(saved->timestamp.c_str(), "%Y-%m-%d %H:%M:%S", &a);
    strptime(log[0].timestamp.c_str(), "%Y-%m-%d %H:%M:%S", &b);
    a.tm_isdst = b.tm_isdst = -1;
    EXPECT_LE(std::abs(std::difftime(mktime(&a), mktime(&b))), 1.0);
}

TEST_F(HistoryTest, LogSyncedFlagAndUnreadableRows) {
    exec("INSERT INTO reports (description, activity_type, synced, created_at) VALUES "
         "('one', 'Coding', 1, '2026-01-01 10:00:00'), ('two', 'Coding', 2, '2026-01-01 10:00:00'), "
         "(NULL, 'Coding', 0, '2026-01-01 10:00:00'), ('four', 'Coding', NULL, 'not a time')");
    auto log = get_activity_log(slot, std::nullopt);
    ASSERT_EQ(log.size(), 3u);  // the row without a description is left out
    EXPECT_EQ(log[0].description, "four");
    EXPECT_FALSE(log[0].synced);
    EXPECT_EQ(log[0].timestamp, "not a time");  // unconvertible texts pass unchanged
    EXPECT_FALSE(log[1].synced);
    EXPECT_TRUE(log[2].synced);
}

TEST_F(HistoryTest, DayBoundaryEastOfUtc) {
    LocalZone zone("JST-9");
    // 00:30 local today lies on the previous UTC date.
    insert(utc_text(local_today_at(0, 30)), "Coding");
    insert(utc_text(local_today_at(23, 50, -1)), "Meeting");  // yesterday
    auto history = get_today_history(slot);
    ASSERT_TRUE(history) << history.error();
    ASSERT_EQ(history->entries.size(), 1u);
    EXPECT_EQ(history->entries[0].category, "Coding");
    EXPECT_EQ(history->entries[0].time.substr(11), "00:30:00");
    EXPECT_EQ(history->entries[0].time.substr(0, 10), history->date);
}

TEST_F(HistoryTest, DayBoundaryWestOfUtc) {
    LocalZone zone("EST5");
    // 23:30 local yesterday lies on today's UTC date, yet is not today here.
    insert(utc_text(local_today_at(23, 30, -1)), "Meeting");
    insert(utc_text(local_today_at(23, 59, 0)), "Coding");
    insert(utc_text(local_today_at(0, 0, 1)), "Testing");  // tomorrow
    auto history = get_today_history(slot);
    ASSERT_TRUE(history) << history.error();
    ASSERT_EQ(history->entries.size(), 1u);
    EXPECT_EQ(history->entries[0].category, "Coding");
    EXPECT_EQ(history->entries[0].time.substr(11), "23:59:00");
}

TEST_F(HistoryTest, BreakdownsPerCategoryAndTicket) {
    std::time_t now = std::time(nullptr);
    insert(utc_text(now - 4), "Coding", "General");
    insert(utc_text(now - 3), "Coding", nullptr);
    insert(utc_text(now - 2), "Meeting", "PROJ-7");
    insert(utc_text(now - 1), "Meeting", "PROJ-7", "NULL");  // no duration counts 30
    auto history = get_today_history(slot);
    ASSERT_TRUE(history);
    EXPECT_EQ(history->total_seconds, 120);
    // The breakdowns come in no particular order.
    auto sorted = [](ojson list, const char* key) {
        std::sort(list.begin(), list.end(), [&](const ojson& a, const ojson& b) { return a[key] < b[key]; });
        return list.dump();
    };
    ojson out = to_json(*history);
    EXPECT_EQ(sorted(out["category_breakdown"], "category"),
              R"([{"category":"Coding","total_seconds":60,"count":2},{"category":"Meeting","total_seconds":60,"count":2}])");
    EXPECT_EQ(sorted(out["ticket_breakdown"], "ticket"),
              R"([{"ticket":"General","total_seconds":30,"count":1},{"ticket":"PROJ-7","total_seconds":60,"count":2}])");
    EXPECT_EQ(out["entries"][2]["ticket"], nullptr);  // latest first
    EXPECT_EQ(out["entries"][0]["duration_seconds"], 30);
}

TEST_F(HistoryTest, LatestFirstAndRowsWithUnreadableColumnsKept) {
    LocalZone zone("UTC0");
    insert(utc_text(local_today_at(9, 0)), "Early");
    insert(utc_text(local_today_at(11, 0)), "Late");
    exec("INSERT INTO reports (description, activity_type, created_at, duration_seconds) VALUES (NULL, NULL, '" +
         utc_text(local_today_at(10, 0)) + "', 'long')");
    auto history = get_today_history(slot);
    ASSERT_TRUE(history);
    ASSERT_EQ(history->entries.size(), 3u);
    EXPECT_EQ(history->entries[0].category, "Late");
    EXPECT_EQ(history->entries[1].category, "");
    EXPECT_EQ(history->entries[1].description, "");
    EXPECT_EQ(history->entries[1].duration_seconds, 30);
    EXPECT_EQ(history->entries[2].category, "Early");
}

TEST_F(HistoryTest, MissingTableIsAnError) {
    exec("DROP TABLE reports");
    auto history = get_today_history(slot);
    ASSERT_FALSE(history);
    EXPECT_EQ(history.error(), "no such table: reports");
    EXPECT_TRUE(get_activity_log(slot, std::nullopt).empty());
}

}  // namespace
}  // namespace qm::agent
