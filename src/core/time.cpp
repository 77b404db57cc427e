#include "core/time.hpp"

#include <cstdio>

namespace qm {
namespace {

std::string format_time(const std::tm& time, const char* format) {
    char buffer[128];
    return std::string(buffer, std::strftime(buffer, sizeof buffer, format, &time));
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string format_local_time(std::time_t moment, const char* format) {
    std::tm local{};
    localtime_r(&moment, &local);
    return format_time(local, format);
}

std::string format_utc_time(std::time_t moment, const char* format) {
    std::tm utc{};
    gmtime_r(&moment, &utc);
    return format_time(utc, format);
}

std::string local_time_now(const char* format) { return format_local_time(std::time(nullptr), format); }

std::optional<std::time_t> read_utc_date_time(std::string_view text, std::string_view separators, bool leap_second) {
    if (text.size() < 19) return std::nullopt;
    // Digits only where the form has them: sscanf alone would take signs and blanks ("2026-+1-05").
    for (size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u})
        if (!is_digit(text[i])) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || separators.find(text[10]) == std::string_view::npos || text[13] != ':' ||
        text[16] != ':')
        return std::nullopt;
    int year, month, day, hour, minute, second;
    const std::string head(text.substr(0, 19));
    if (std::sscanf(head.c_str(), "%4d-%2d-%2d%*c%2d:%2d:%2d", &year, &month, &day, &hour, &minute, &second) != 6)
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > (leap_second ? 60 : 59))
        return std::nullopt;
    std::tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    return timegm(&utc);
}

std::optional<std::string> utc_text_to_local(const std::string& utc_text) {
    if (utc_text.size() != 19) return std::nullopt;
    auto moment = read_utc_date_time(utc_text, " ", false);
    if (!moment) return std::nullopt;
    return format_local_time(*moment, kDateTimeFormat);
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

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<nanoseconds>(when.time_since_epoch());
    auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
    auto nanos = (since_epoch - seconds).count();
    if (nanos < 0) {
        nanos += 1000000000;
        seconds -= std::chrono::seconds(1);
    }
    std::string out = format_utc_time(static_cast<std::time_t>(seconds.count()), "%Y-%m-%dT%H:%M:%S");
    if (nanos != 0) {
        char fraction[32];  // room for any long long, which the compiler cannot rule out
        if (nanos % 1000000 == 0)
            std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(nanos / 1000000));
        else if (nanos % 1000 == 0)
            std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(nanos / 1000));
        else
            std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
        out += fraction;
    }
    return out + "+00:00";
}

std::string rfc3339_utc_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

std::optional<Instant> parse_rfc3339(const std::string& text) {
    auto utc = read_utc_date_time(text, "Tt", true);
    if (!utc) return std::nullopt;
    size_t pos = 19;
    long long nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        size_t digits = 0;
        for (++pos; pos < text.size() && is_digit(text[pos]); ++pos, ++digits)
            if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
        if (digits == 0) return std::nullopt;
        for (size_t d = digits; d < 9; ++d) nanos *= 10;
    }
    long offset = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') && text[pos + 3] == ':' &&
               is_digit(text[pos + 1]) && is_digit(text[pos + 2]) && is_digit(text[pos + 4]) &&
               is_digit(text[pos + 5])) {
        int oh = (text[pos + 1] - '0') * 10 + (text[pos + 2] - '0');
        int om = (text[pos + 4] - '0') * 10 + (text[pos + 5] - '0');
        if (oh > 23 || om > 59) return std::nullopt;
        offset = (oh * 60 + om) * 60 * (text[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;
    return Instant(std::chrono::seconds(*utc - offset)) + std::chrono::microseconds(nanos / 1000);
}

}  // namespace qm
