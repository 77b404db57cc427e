// Times as the team backend receives them.
#pragma once

#include <chrono>
#include <string>

namespace qm::backend {

// The time in UTC as RFC 3339 with a +00:00 offset and a fraction of 3, 6 or 9 digits
// as needed (none when it is zero).
std::string rfc3339_utc(std::chrono::system_clock::time_point when);
// Now, in that form.
std::string rfc3339_utc_now();

}  // namespace qm::backend
