// JSON types. `json` keeps keys in byte order; `ojson` keeps insertion order and is
// used wherever the field order is part of the wire format.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace qm {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// An optional field as the wire has it: the value, or null when absent.
template <typename T>
ojson optional_json(const std::optional<T>& value) {
    return value ? ojson(*value) : ojson(nullptr);
}

// Compact text. Invalid UTF-8 (a model or a file can produce it) is replaced with
// U+FFFD instead of throwing.
inline std::string to_json_text(const ojson& value) {
    return value.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// ASCII-only compact text, safe to embed as a JavaScript expression.
inline std::string to_js_literal(const ojson& value) {
    return value.dump(-1, ' ', true, ojson::error_handler_t::replace);
}

}  // namespace qm
