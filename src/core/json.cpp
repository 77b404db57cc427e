#include "core/json.hpp"

#include <set>
#include <vector>

#include "core/unicode.hpp"

namespace qm {
namespace {

// nlohmann's parse errors quote the bytes they stopped at ("last read: '...'");
// keep the position and the expectation, drop the quoted input.
std::string without_quoted_input(const std::string& message) {
    const std::string marker = "; last read: '";
    auto at = message.find(marker);
    if (at == std::string::npos) return message;
    std::string out = message.substr(0, at);
    auto expected = message.rfind("'; expected ");
    if (expected != std::string::npos && expected >= at + marker.size()) out += message.substr(expected + 1);
    return out;
}

// The reader's words without its error code ("[json.exception.parse_error.101] ").
std::string without_error_code(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
        if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

}  // namespace

bool read_optional_text(const json& object, const char* key, std::optional<std::string>& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

std::string parse_error_text(const json::exception& error, ParseErrorWords words) {
    if (words == ParseErrorWords::Message) return without_error_code(error.what());
    return unicode::utf8_lossy(without_quoted_input(error.what()));
}

std::optional<json> parse_strict(const std::string& text) {
    std::vector<std::set<std::string>> seen;
    bool duplicate = false;
    json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) {
            seen.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
            if (!seen.empty()) seen.pop_back();
        } else if (event == json::parse_event_t::key && !seen.empty()) {
            if (!seen.back().insert(parsed.get<std::string>()).second) duplicate = true;
        }
        return true;
    };
    json value = json::parse(text, check, false);
    if (value.is_discarded() || duplicate) return std::nullopt;
    return value;
}

std::string describe_json_value(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        case json::value_t::number_float: return "floating point `" + value.dump() + "`";
        case json::value_t::string: return "string " + value.dump();
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

}  // namespace qm
