// Conversions between the store's UTC texts and the local wall-clock texts the page sees.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace qm::agent {

constexpr const char* kDateTimeFormat = "%Y-%m-%d %H:%M:%S";

// "2026-12-17 05:30:00" read as UTC, written as local time in the same form;
// nullopt when the text is not a valid date and time in that form.
std::optional<std::string> utc_text_to_local(const std::string& utc_text);

// UTC texts bounding the local day that contains `moment`, widened by one day on
// each side: a cheap range that surely holds every stored time of that day.
struct UtcRange {
    std::string from;
    std::string to;
};
UtcRange utc_range_around_local_day(std::time_t moment);

}  // namespace qm::agent
