// application/x-www-form-urlencoded text both ways: the bodies and query strings
// this agent sends, and what a browser sends to the sign-in listener (the request
// target and form pairs).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::http {

// How form text writes a space: "+" by the form rule, or "%20" as percent_encode does.
enum class Space {
    Plus,
    Percent,
};
// One name or value of application/x-www-form-urlencoded text: percent_encode, with
// a space written as space says.
std::string form_escape(const std::string& text, Space space = Space::Plus);
// application/x-www-form-urlencoded text of the pairs, in their order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields, Space space = Space::Plus);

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

}  // namespace qm::http
