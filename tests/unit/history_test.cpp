#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Today is the local date, on either side of UTC: of reports on both sides of
// today's edges only the one inside them counts.
TEST_F(HistoryTest, DayBoundaryOnEitherSideOfUtc) {
    struct Report {
        int hour, minute, days;  // local time, days from today
        const char* category;
    };
    struct Case {
        const char* zone;
        std::vector<Report> reports;
        const char* today;  // the category of the one report of today, and its time
        const char* time;
    } cases[] = {
        // 00:30 local today lies on the previous UTC date.
        {"JST-9", {{0, 30, 0, "Coding"}, {23, 50, -1, "Meeting"}}, "Coding", "00:30:00"},
        // 23:30 local yesterday lies on today's UTC date, yet is not today here.
        {"EST5", {{23, 30, -1, "Meeting"}, {23, 59, 0, "Coding"}, {0, 0, 1, "Testing"}}, "Coding", "23:59:00"},
    };
    for (const auto& c : cases) {
        LocalZone zone(c.zone);
        exec("DELETE FROM reports");
        for (const auto& r : c.reports) insert(utc_text(local_today_at(r.hour, r.minute, r.days)), r.category);
        auto history = get_today_history(slot);
        ASSERT_TRUE(history) << c.zone << ": " << history.error();
        ASSERT_EQ(history->entries.size(), 1u) << c.zone;
        EXPECT_EQ(history->entries[0].category, c.today) << c.zone;
        EXPECT_EQ(history->entries[0].time.substr(11), c.time) << c.zone;
        EXPECT_EQ(history->entries[0].time.substr(0, 10), history->date) << c.zone;
    }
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

// The breakdowns list keys in the order first met, latest report first, and every
// sum saturates in that order: a full sum, then a negative hand-edited duration.
TEST_F(HistoryTest, BreakdownOrderAndSaturationFollowTheLatestFirst) {
    const std::time_t now = std::time(nullptr);
    insert(utc_text(now - 4), "Coding", "PROJ-1", "-5");
    insert(utc_text(now - 3), "Meeting", "PROJ-2", "2147483647");
    insert(utc_text(now - 2), "Coding", "PROJ-2", "2147483647");
    insert(utc_text(now - 1), "Testing", nullptr, "10");
    auto history = get_today_history(slot);
    ASSERT_TRUE(history) << history.error();
    ojson out = to_json(*history);
    EXPECT_EQ(out["total_seconds"], 2147483642);
    EXPECT_EQ(out["category_breakdown"].dump(),
              R"([{"category":"Testing","total_seconds":10,"count":1},)"
              R"({"category":"Coding","total_seconds":2147483642,"count":2},)"
              R"({"category":"Meeting","total_seconds":2147483647,"count":1}])");
    EXPECT_EQ(out["ticket_breakdown"].dump(),
              R"([{"ticket":"PROJ-2","total_seconds":2147483647,"count":2},)"
              R"({"ticket":"PROJ-1","total_seconds":-5,"count":1}])");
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

// Today's entries are the rows SQLite's own date(created_at, 'localtime') puts on
// today, in the same order (ties latest saved first) and with the same times: on a
// day the clocks change (at night, at midnight, by half an hour), in zones with
// half-hour offsets, for rows saved out of time order and hand-edited ones.
TEST_F(HistoryTest, TodayAsSqliteReadsEachStoredTime) {
    struct Case {
        const char* standard;  // the zone without summer time, to find today's day of the year
        const char* zone;      // {today} and {later} stand for days of the year (from 0)
    } cases[] = {
        {"CET-1", "CET-1CEST,{today}/2,{later}/3"},                      // clocks forward at 02:00 today
        {"CET-1", "CET-1CEST,{later}/2,{today}/3"},                      // and back at 03:00
        {"EST5", "EST5EDT,{today}/0,{later}/1"},                         // forward at midnight: today starts at 01:00
        {"<-03>3", "<-03>3<-02>,{later}/0,{today}/0"},                   // back at midnight, to 23:00 yesterday
        {"<+1030>-10:30", "<+1030>-10:30<+11>-11,{today}/2,{later}/2"},  // half an hour forward
        {"NST3:30", "NST3:30NDT,{later}/2,{today}/2"},                   // half-hour offset, back today
        {"<+0530>-5:30", "<+0530>-5:30"},
    };
    for (const auto& c : cases) {
        int today_of_year = 0;
        {
            LocalZone standard(c.standard);
            std::time_t now = std::time(nullptr);
            std::tm local{};
            localtime_r(&now, &local);
            today_of_year = local.tm_yday;
        }
        std::string tz = c.zone;
        for (auto [key, day] : {std::pair{"{today}", today_of_year}, std::pair{"{later}", (today_of_year + 180) % 365}})
            if (auto at = tz.find(key); at != std::string::npos) tz.replace(at, std::string_view(key).size(), std::to_string(day));
        SCOPED_TRACE(tz);
        LocalZone zone(tz.c_str());
        exec("DELETE FROM reports");

        const std::time_t now = std::time(nullptr), midnight = local_today_at(0, 0);
        std::vector<std::string> times;
        for (std::time_t t = now - 60 * 3600; t < now + 60 * 3600; t += 17 * 60) times.push_back(utc_text(t));
        for (std::time_t t = midnight - 3 * 3600; t < midnight + 5 * 3600; t += 3 * 60) times.push_back(utc_text(t));
        const std::time_t tonight = local_today_at(0, 0, 1);
        for (std::time_t t = tonight - 2 * 3600; t < tonight + 2 * 3600; t += 3 * 60) times.push_back(utc_text(t));
        times.push_back(utc_text(local_today_at(12, 0)));  // two reports saved in the same second
        times.push_back(times.back());
        for (int days : {-1, 0, 1}) {
            const std::string date = utc_text(now + days * 86400).substr(0, 10);
            for (const char* rest : {"T10:00:00", " 10:00", " 10:00:00Z", " 23:30:00-02:00", " 00:30:00+03:00", "",
                                     " 24:00:00", " 10:00:00.500", " 10:00:00 ", " 1:00:00"})
                times.push_back(date + rest);
        }
        // Saved out of time order: ids do not follow the times.
        std::string sql = "BEGIN;";
        for (size_t i = 0; i < times.size(); ++i) {
            const size_t k = i * 101 % times.size();
            sql += "INSERT INTO reports (description, activity_type, created_at) VALUES ('d', 'row " +
                   std::to_string(k) + "', '" + times[k] + "');";
        }
        ASSERT_NE(times.size() % 101, 0u);
        exec(sql + "COMMIT;");

        auto history = get_today_history(slot);
        ASSERT_TRUE(history) << history.error();
        const UtcRange range = utc_range_around_local_day(now);
        auto expected = rows("SELECT created_at, activity_type FROM reports WHERE created_at >= '" + range.from +
                             "' AND created_at < '" + range.to + "' AND date(created_at, 'localtime') = '" +
                             history->date + "' ORDER BY created_at DESC, id DESC");
        ASSERT_GT(expected.size(), 50u);
        ASSERT_EQ(history->entries.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(expected[i][0]);
            EXPECT_EQ(history->entries[i].category, expected[i][1]);
            EXPECT_EQ(history->entries[i].time, utc_text_to_local(expected[i][0]).value_or(expected[i][0]));
        }
    }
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
