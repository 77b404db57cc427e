// JSON types. `json` keeps keys in byte order; `ojson` keeps insertion order and is
// used wherever the field order is part of the wire format.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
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

// The value at a path of object keys ({"fields", "status", "name"}); nullptr when a
// step is not an object or lacks the key.
template <typename Json>
const Json* value_at(const Json& value, std::initializer_list<const char*> path) {
    const Json* at = &value;
    for (const char* key : path) {
        if (!at->is_object()) return nullptr;
        auto it = at->find(key);
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at;
}

// The text at a key (or a path of keys) of an object; nothing when a step is missing
// or the value is not a text.
template <typename Json>
std::optional<std::string> text_at(const Json& value, std::initializer_list<const char*> path) {
    const Json* at = value_at(value, path);
    if (at == nullptr || !at->is_string()) return std::nullopt;
    return at->template get<std::string>();
}
template <typename Json>
std::optional<std::string> text_at(const Json& value, const char* key) {
    return text_at(value, {key});
}

// A field of a stored record that may be absent: a missing key or null leaves out
// unset; a text fills it; any other value makes the record unreadable (false).
bool read_optional_text(const json& object, const char* key, std::optional<std::string>& out);

// The JSON reader's words on why a text is not JSON. For a response body the input it
// quotes is dropped (a body may hold a token) and invalid UTF-8 replaced:
// "[json.exception.parse_error.101] parse error at line 1, column 1: ...". For the
// page's own messages the quoted input stays and the reader's error code goes:
// "parse error at line 1, column 1: ...; last read: '...'".
enum class ParseErrorWords { Body,
                             Message };
std::string parse_error_text(const json::exception& error, ParseErrorWords words);

// Parses text as JSON (keys in byte order, or in the order they came with ojson); the
// error is the reader's words told as `words` says.
template <typename Json = json>
Result<Json> parse_json(std::string_view text, ParseErrorWords words = ParseErrorWords::Body) {
    try {
        return Json::parse(text);
    } catch (const json::exception& e) {
        return fail(parse_error_text(e, words));
    }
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
