#include "agent/local_time.hpp"

#include <cstdio>

#include "core/text.hpp"

namespace qm::agent {
namespace {

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

}  // namespace

std::optional<std::string> utc_text_to_local(const std::string& utc_text) {
    int year, month, day, hour, minute, second, consumed = 0;
    if (utc_text.size() != 19) return std::nullopt;
    int fields = std::sscanf(utc_text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n",
                             &year, &month, &day, &hour, &minute, &second, &consumed);
    if (fields != 6 || consumed != 19) return std::nullopt;
    if (utc_text[4] != '-' || utc_text[7] != '-') return std::nullopt;
    if (utc_text[10] != ' ' || utc_text[13] != ':' || utc_text[16] != ':') return std::nullopt;
    // sscanf also takes signs and blanks inside a field ("2026-+1-05"); the form has digits only.
    for (size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u})
        if (utc_text[i] < '0' || utc_text[i] > '9') return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 59 || hour < 0 || minute < 0 || second < 0)
        return std::nullopt;
    std::tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    return format_local_time(timegm(&utc), kDateTimeFormat);
}

UtcRange utc_range_around_local_day(std::time_t moment) {
    std::tm local{};
    localtime_r(&moment, &local);
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_isdst = -1;
    std::time_t midnight = mktime(&local);
    constexpr std::time_t day = 24 * 60 * 60;
    return {format_utc_time(midnight - day, kDateTimeFormat), format_utc_time(midnight + 2 * day, kDateTimeFormat)};
}

}  // namespace qm::agent
