// Time texts: strftime in local time and UTC, the store's UTC texts as local time, and
// RFC 3339 out and in.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

// Switches the process's local zone for one test (POSIX TZ rules need no tz database).
class LocalZone {
public:
    explicit LocalZone(const char* tz) : env_(std::make_unique<testing::ScopedEnv>("TZ", tz)) { tzset(); }
    ~LocalZone() {
        env_.reset();
        tzset();
    }

private:
    std::unique_ptr<testing::ScopedEnv> env_;
};

TEST(TimeText, FormatsInLocalTimeAndUtc) {
    {
        LocalZone zone("XST-9");                // nine hours east of UTC, no summer time
        const std::time_t moment = 1797457800;  // 2026-12-16 21:50:00 UTC
        EXPECT_EQ(format_utc_time(moment, "%Y-%m-%d %H:%M:%S"), "2026-12-16 21:50:00");
        EXPECT_EQ(format_local_time(moment, "%Y-%m-%d %H:%M:%S"), "2026-12-17 06:50:00");
        EXPECT_EQ(format_local_time(moment, "%H%M%S"), "065000");
    }
    EXPECT_EQ(local_time_now("%Y").size(), 4u);
}

// One date and time check for the store's texts and for RFC 3339.
TEST(UtcDateTime, DigitsSeparatorsAndRealDatesOnly) {
    struct Case {
        const char* text;
        const char* separators;
        bool leap_second;
        std::optional<std::time_t> moment;
    } cases[] = {
        {"1970-01-01 00:00:00", " ", false, 0},
        {"1970-01-01T00:00:01Z", "Tt", true, 1},
        {"2024-02-29 00:00:00", " ", false, 1709164800},
        {"1970-01-01t00:00:00", "Tt", true, 0},
        {"1970-01-01 00:00:60", " ", false, std::nullopt},
        {"1970-01-01T00:00:60", "Tt", true, 60},
        {"2026-02-30 10:00:00", " ", false, std::nullopt},
        {"2026-02-30T10:00:00", "Tt", true, std::nullopt},
        {"2025-02-29T10:00:00", "Tt", true, std::nullopt},
        {"2026-04-31 10:00:00", " ", false, std::nullopt},
        {"2026-13-01 10:00:00", " ", false, std::nullopt},
        {"2026-01-05 24:00:00", " ", false, std::nullopt},
        {"2026-+1-05 10:00:00", " ", false, std::nullopt},
        {" 026-01-05 10:00:00", " ", false, std::nullopt},
        {"2026-01-05 10: 0:00", " ", false, std::nullopt},
        {"2026-01-05T10:00:00", " ", false, std::nullopt},
        {"2026-01-05 10:00:00", "Tt", true, std::nullopt},
        {"2026-01-05 10:00", " ", false, std::nullopt},
        {"", " ", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_utc_date_time(c.text, c.separators, c.leap_second), c.moment);
    }
}

TEST(UtcTextToLocal, OnlyTheExactFormConverts) {
    LocalZone zone("JST-9");
    EXPECT_EQ(utc_text_to_local("2026-01-31 20:15:07"), "2026-02-01 05:15:07");
    EXPECT_EQ(utc_text_to_local("2024-02-29 00:00:00"), "2024-02-29 09:00:00");
    for (const char* text : {"2026-+1-05 10:00:00", " 026-01-05 10:00:00", "2026-01-05 +9:00:00",
                             "2026-01-05 10: 0:00", "2026-01-05T10:00:00", "2026-01-05 10:00",
                             "2026-02-30 10:00:00", "2026-01-05 24:00:00", "2026-01-05 10:00:00Z", ""}) {
        EXPECT_EQ(utc_text_to_local(text), std::nullopt) << "text: '" << text << "'";
    }
}

// The store's text of a moment, and the C library's offset at a moment, computed
// without gmtime_r or timegm: in a zone that counts leap seconds those shift by them.
std::string utc_text(std::time_t moment) {
    using namespace std::chrono;
    const sys_seconds at{seconds(moment)};
    const auto day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{at - day};
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return buffer;
}

std::time_t offset_at(std::time_t moment) {
    using namespace std::chrono;
    std::tm local{};
    localtime_r(&moment, &local);
    const sys_days day{year(local.tm_year + 1900) / (local.tm_mon + 1) / local.tm_mday};
    const sys_seconds wall = day + hours(local.tm_hour) + minutes(local.tm_min) + seconds(local.tm_sec);
    return wall.time_since_epoch().count() - moment;
}

// The cached conversion answers exactly as the one-by-one conversion: through every
// change of offset from 2016 to 2026 (summer time, half-hour zones, a leap second),
// texts met in time order, backwards and scattered, malformed ones among them.
TEST(LocalClock, AnswersAsTheOneByOneConversion) {
    struct Zone {
        const char* tz;
        bool changes;  // POSIX rules surely change; named zones only where the tz database is installed
    } zones[] = {
        {"Europe/Berlin", false},
        {"America/New_York", false},
        {"Asia/Kolkata", false},
        {"Australia/Lord_Howe", false},  // summer time half an hour ahead
        {"right/Europe/Berlin", false},  // counts leap seconds
        {"CET-1CEST,M3.5.0,M10.5.0/3", true},
        {"NST3:30NDT,M3.2.0,M11.1.0", true},
        {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", true},
        {"UTC0", false},
    };
    const char* malformed[] = {"2026-02-30 10:00:00", "2026-01-05T10:00:00", "2026-01-05 10:00", "2026-01-05 10:00:00Z",
                               "2016-12-31 23:59:60", "not a time", ""};
    const std::time_t from = 1451606400, until = 1798761600;  // 2016-01-01 to 2027-01-01 UTC
    for (const auto& [tz, changes_offset] : zones) {
        SCOPED_TRACE(tz);
        LocalZone zone(tz);
        std::vector<std::string> texts;
        for (std::time_t t = from; t < until; t += 7 * 3600 + 13 * 60 + 17) texts.push_back(utc_text(t));
        int changes = 0;
        for (std::time_t hour = from; hour < until; hour += 3600) {
            if (offset_at(hour) == offset_at(hour + 3600)) continue;
            std::time_t low = hour, high = hour + 3600;  // the first second of the new offset
            while (high - low > 1) (offset_at((low + high) / 2) == offset_at(hour) ? low : high) = (low + high) / 2;
            for (std::time_t delta : {-3601, -3600, -3599, -61, -1, 0, 1, 59, 3599, 3600, 3601})
                texts.push_back(utc_text(high + delta));
            ++changes;
        }
        if (changes_offset) {
            EXPECT_EQ(changes, 22);
        }
        for (size_t i = 0; i < std::size(malformed); ++i) texts.insert(texts.begin() + i * 1000, malformed[i]);
        texts.push_back("0999-06-01 12:00:00");  // years strftime writes in other than four digits
        texts.push_back("9999-12-31 23:30:00");

        const size_t n = texts.size();
        std::vector<size_t> forward(n), backward(n), scattered(n);
        for (size_t i = 0; i < n; ++i) {
            forward[i] = i;
            backward[i] = n - 1 - i;
            scattered[i] = i * 7919 % n;
        }
        ASSERT_NE(n % 7919, 0u);
        for (const auto* order : {&forward, &backward, &scattered}) {
            LocalClock clock;
            for (size_t i : *order) ASSERT_EQ(clock.to_local(texts[i]), utc_text_to_local(texts[i])) << texts[i];
        }
    }
}

TEST(Rfc3339, FractionHasThreeSixOrNineDigits) {
    using namespace std::chrono;
    const system_clock::time_point base{seconds(1797500000)};
    struct Case {
        nanoseconds extra;
        const char* text;
    } cases[] = {
        {nanoseconds(0), "2026-12-17T09:33:20+00:00"},
        {milliseconds(120), "2026-12-17T09:33:20.120+00:00"},
        {microseconds(120001), "2026-12-17T09:33:20.120001+00:00"},
        {nanoseconds(5), "2026-12-17T09:33:20.000000005+00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rfc3339_utc(base + duration_cast<system_clock::duration>(c.extra)), c.text);
}

TEST(Rfc3339Parse, Forms) {
    using namespace std::chrono;
    struct Case {
        const char* text;
        std::optional<long long> epoch_ms;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01T01:00:00+01:00", 0},
        {"1970-01-01T00:00:01.5+00:00", 1500},
        {"1969-12-31T23:00:00-01:00", 0},
        {"1970-01-01 00:00:00Z", std::nullopt},
        {"1970-01-01T00:00:00", std::nullopt},
        {"tomorrow", std::nullopt},
        {"1970-01-01T00:00:00+0100", std::nullopt},
        {"1970-02-30T00:00:00Z", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_rfc3339(c.text);
        ASSERT_EQ(parsed.has_value(), c.epoch_ms.has_value()) << c.text;
        if (parsed) {
            EXPECT_EQ(duration_cast<milliseconds>(parsed->time_since_epoch()).count(), *c.epoch_ms) << c.text;
        }
    }
    // What is written reads back.
    const auto now = std::chrono::system_clock::now();
    EXPECT_EQ(parse_rfc3339(rfc3339_utc(now)), time_point_cast<microseconds>(now));
}

}  // namespace
}  // namespace qm
