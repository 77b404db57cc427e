// JSON types. `json` keeps keys in byte order; `ojson` keeps insertion order and is
// used wherever the field order is part of the wire format.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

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

// Parses text strictly, for stored records: an object that names one key twice is
// refused (the JSON library itself would keep the last), and so is anything after
// the value but white space. Nothing when the text does not read.
std::optional<json> parse_strict(const std::string& text);

// How the JSON reader names a value in its errors: `integer `5``, `string "x"`, ...
std::string describe_json_value(const json& value);

// A JSON integer as T, named type_name ("i32", "u64") in the errors: "invalid value:
// integer `-1`, expected u32" for an integer out of T's range, "invalid type:
// floating point `1.5`, expected u32" for anything but an integer.
template <typename T>
Result<T> read_integer(const json& value, const char* type_name) {
    if (value.is_number_unsigned()) {
        if (std::in_range<T>(value.get<uint64_t>())) return static_cast<T>(value.get<uint64_t>());
    } else if (value.is_number_integer()) {
        if (std::in_range<T>(value.get<int64_t>())) return static_cast<T>(value.get<int64_t>());
    } else {
        return fail("invalid type: " + describe_json_value(value) + ", expected " + type_name);
    }
    return fail("invalid value: " + describe_json_value(value) + ", expected " + type_name);
}

}  // namespace qm
