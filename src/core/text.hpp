// Small text helpers shared by several modules.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// Standard reason phrase for an HTTP status ("Unauthorized" for 401); "" when unknown.
std::string_view http_reason_phrase(long status);

// "401 Unauthorized" (or just "499" when the code has no standard phrase).
std::string http_status_text(long status);

// Local time now as strftime(format).
std::string local_time_now(const char* format);

bool is_valid_utf8(std::string_view text);

}  // namespace qm
