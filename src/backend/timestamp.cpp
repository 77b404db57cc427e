#include "backend/timestamp.hpp"

#include <cstdio>
#include <ctime>

#include "core/text.hpp"

namespace qm::backend {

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
        if (nanos % 1000000 == 0) std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(nanos / 1000000));
        else if (nanos % 1000 == 0) std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(nanos / 1000));
        else std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
        out += fraction;
    }
    return out + "+00:00";
}

std::string rfc3339_utc_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

}  // namespace qm::backend
