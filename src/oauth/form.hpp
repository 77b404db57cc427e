// Reading what a browser sends to the sign-in listener: the request target and
// form-urlencoded pairs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qm::oauth {

// Name/value pairs of form-urlencoded text: percent-escapes decoded, "+" read as a
// space; of repeated names the later value wins.
using FormPairs = std::map<std::string, std::string>;
FormPairs parse_form(std::string_view text);

// "%41+b" -> "A b". A malformed escape is kept as it is.
std::string form_decode(std::string_view text);

struct Target {
    std::string path;
    FormPairs query;
};

// An origin-form request target ("/callback?code=..."): its path and decoded query.
// Nothing when it is not one (no leading "/", spaces, control bytes, a second "?"
// is fine).
std::optional<Target> parse_target(std::string_view target);

}  // namespace qm::oauth
