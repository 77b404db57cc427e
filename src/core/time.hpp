// Times as texts: strftime in local time or UTC, the store's UTC texts as local wall
// clock, and RFC 3339 for the team backend.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The store's and the page's form of a date and time.
constexpr const char* kDateTimeFormat = "%Y-%m-%d %H:%M:%S";

// A moment as strftime(format) in local time or in UTC; at most 127 bytes.
std::string format_local_time(std::time_t moment, const char* format);
std::string format_utc_time(std::time_t moment, const char* format);

// Local time now as strftime(format).
std::string local_time_now(const char* format);

// "YYYY-MM-DD?hh:mm:ss" at the start of text, `?` one of `separators`: the UTC moment
// it names, or nothing when a field is not all digits or not a real date and time.
// A leap second (:60) is taken only where `leap_second` allows it.
std::optional<std::time_t> read_utc_date_time(std::string_view text, std::string_view separators, bool leap_second);

// "2026-12-17 05:30:00" read as UTC, written as local time in the same form;
// nullopt when the text is not a valid date and time in exactly that form.
std::optional<std::string> utc_text_to_local(const std::string& utc_text);

// Local time for many moments in a row: the zone's offset is asked of the C library
// twice per hour of UTC time met, not once per moment. An hour whose two ends differ
// in offset (a change of summer time, a leap second) gets no fixed offset; a zone
// never changes its offset twice within one hour.
class LocalClock {
public:
    // The local wall clock at moment as seconds since 1970-01-01 00:00:00 (read as
    // if it were UTC); nullopt within an hour that changes the offset.
    std::optional<std::time_t> wall_clock(std::time_t moment);

    // The same answer as utc_text_to_local.
    std::optional<std::string> to_local(std::string_view utc_text);

private:
    std::time_t hour_start_ = 1;  // the UTC hour last met; none yet (1 starts no hour)
    std::optional<std::time_t> hour_offset_;
};

// UTC texts bounding the local day that contains `moment`, widened by one day on
// each side: a cheap range that surely holds every stored time of that day.
struct UtcRange {
    std::string from;
    std::string to;
};
UtcRange utc_range_around_local_day(std::time_t moment);

// "2026-12-17T09:33:20.120+00:00": UTC, the fraction in 3, 6 or 9 digits, none when 0.
std::string rfc3339_utc(std::chrono::system_clock::time_point when);
std::string rfc3339_utc_now();

// A point in time to the microsecond, good for any year a peer may name.
using Instant = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// An RFC 3339 date and time ("2026-12-17T10:00:00.5+01:00"), or nothing.
std::optional<Instant> parse_rfc3339(const std::string& text);

}  // namespace qm
