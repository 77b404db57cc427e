// Small text helpers shared by several modules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Standard reason phrase for an HTTP status ("Unauthorized" for 401); "" when the
// code has none.
std::string_view http_reason_phrase(long status);

// "401 Unauthorized"; "499 <unknown status code>" when the code has no phrase.
std::string http_status_text(long status);

// Whether the bytes are well-formed UTF-8 throughout.
bool is_valid_utf8(std::string_view text);

// text with each non-empty secret replaced by "[redacted]" wherever it occurs; one
// shorter than 8 bytes (no real code, verifier or token is) only where it stands as a
// word of its own, so that it blanks no letters of other words. Meant for the words of
// a peer (an answer's body or error fields) that may echo what was sent, never for a
// whole message, whose own words hold no secret.
std::string redact(std::string text, const std::vector<std::string>& secrets);

}  // namespace qm
