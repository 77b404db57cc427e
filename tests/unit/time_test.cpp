// Time texts: strftime in local time and UTC, the store's UTC texts as local time, and
// RFC 3339 out and in.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>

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
