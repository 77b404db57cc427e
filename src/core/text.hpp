// Small text helpers shared by several modules.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// Standard reason phrase for an HTTP status ("Unauthorized" for 401); "" when the
// code has none.
std::string_view http_reason_phrase(long status);

// "401 Unauthorized"; "499 <unknown status code>" when the code has no phrase.
std::string http_status_text(long status);

// Whether the bytes are well-formed UTF-8 throughout.
bool is_valid_utf8(std::string_view text);

}  // namespace qm
