#include "core/json.hpp"

#include <set>
#include <vector>

namespace qm {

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
