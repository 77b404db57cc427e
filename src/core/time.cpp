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

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, and back
// (the civil calendar algorithms of Howard Hinnant, "chrono-Compatible Low-Level
// Date Algorithms").
std::time_t days_from_civil(int year, int month, int day) {
    year -= month <= 2;
    const int era = (year >= 0 ? year : year - 399) / 400;
    const int year_of_era = year - era * 400;
    const int day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return static_cast<std::time_t>(era) * 146097 + day_of_era - 719468;
}

struct CivilDate {
    int year, month, day;
};

CivilDate civil_from_days(std::time_t days) {
    days += 719468;
    const std::time_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int day_of_era = static_cast<int>(days - era * 146097);
    const int year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int shifted_month = (5 * day_of_year + 2) / 153;
    const int day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const int month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    return {static_cast<int>(year_of_era + era * 400) + (month <= 2), month, day};
}

// Seconds to add to a moment to get its local wall clock read as if it were UTC.
std::optional<std::time_t> local_offset(std::time_t moment) {
    std::tm local{};
    if (!localtime_r(&moment, &local)) return std::nullopt;
    const std::time_t wall = days_from_civil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) * 86400 +
                             local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    return wall - moment;
}

void put_digits(char* out, int value, int n) {
    for (int i = n - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
}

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
    if (text[4] != '-' || text[7] != '-' || separators.find(text[10]) == std::string_view::npos || text[13] != ':' ||
        text[16] != ':')
        return std::nullopt;
    // Digits only where the form has them: a number reader would take signs and blanks ("2026-+1-05").
    const auto two_digits = [&](size_t at) {
        return is_digit(text[at]) && is_digit(text[at + 1]) ? (text[at] - '0') * 10 + (text[at + 1] - '0') : -1;
    };
    const int century = two_digits(0), year_of_century = two_digits(2), month = two_digits(5), day = two_digits(8);
    const int hour = two_digits(11), minute = two_digits(14), second = two_digits(17);
    const int year = century * 100 + year_of_century;
    if (century < 0 || year_of_century < 0 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) ||
        hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > (leap_second ? 60 : 59))
        return std::nullopt;
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

std::optional<std::string> utc_text_to_local(const std::string& utc_text) {
    if (utc_text.size() != 19) return std::nullopt;
    auto moment = read_utc_date_time(utc_text, " ", false);
    if (!moment) return std::nullopt;
    return format_local_time(*moment, kDateTimeFormat);
}

std::optional<std::time_t> LocalClock::wall_clock(std::time_t moment) {
    if (moment < hour_start_ || moment >= hour_start_ + 3600) {
        hour_start_ = moment - ((moment % 3600) + 3600) % 3600;
        auto start = local_offset(hour_start_), end = local_offset(hour_start_ + 3600);
        hour_offset_ = start && end && *start == *end ? start : std::nullopt;
    }
    if (!hour_offset_) return std::nullopt;
    return moment + *hour_offset_;
}

std::optional<std::string> LocalClock::to_local(std::string_view utc_text) {
    if (utc_text.size() != 19) return std::nullopt;
    auto moment = read_utc_date_time(utc_text, " ", false);
    if (!moment) return std::nullopt;
    auto wall = wall_clock(*moment);
    const std::time_t days = wall ? (*wall >= 0 ? *wall : *wall - 86399) / 86400 : 0;
    const CivilDate date = civil_from_days(days);
    // strftime writes other years in fewer or more than four digits.
    if (!wall || date.year < 1000 || date.year > 9999) return format_local_time(*moment, kDateTimeFormat);
    const int seconds = static_cast<int>(*wall - days * 86400);
    std::string local = "0000-00-00 00:00:00";
    put_digits(&local[0], date.year, 4);
    put_digits(&local[5], date.month, 2);
    put_digits(&local[8], date.day, 2);
    put_digits(&local[11], seconds / 3600, 2);
    put_digits(&local[14], seconds / 60 % 60, 2);
    put_digits(&local[17], seconds % 60, 2);
    return local;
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
