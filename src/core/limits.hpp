// Upper bounds on what outside peers may hand the agent. Each lies far above
// anything the real services send, so only a faulty or hostile peer meets one;
// without them one answer could fill memory or the store.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qm::limits {

// The body of any HTTP answer (the model server's text answers included).
inline constexpr std::size_t kAnswerBytes = 4 * 1024 * 1024;
// A screen description: the model stops at 800 tokens, 13 KB even at 16 bytes a token.
inline constexpr std::size_t kDescriptionBytes = 64 * 1024;
// A token kept in the store: access and refresh tokens of every provider.
inline constexpr std::size_t kTokenBytes = 16 * 1024;
// A name, e-mail address, id or picture address kept in the store.
inline constexpr std::size_t kTextBytes = 4 * 1024;

// Refuses a value longer than limit before anything stores it: "<what> is too long
// (N bytes, at most M)". Never quotes the value, which may be a secret.
inline Result<void> check_length(std::string_view what, std::string_view value, std::size_t limit) {
    if (value.size() <= limit) return {};
    return fail(std::string(what) + " is too long (" + std::to_string(value.size()) + " bytes, at most " +
                std::to_string(limit) + ")");
}

// One value to check: what it is ("the access token"), the value and its bound.
struct Field {
    std::string_view what;
    std::string_view value;
    std::size_t limit;
};

// The first refusal of check_length among fields, or nothing.
inline Result<void> check_lengths(std::initializer_list<Field> fields) {
    for (const auto& field : fields)
        if (auto checked = check_length(field.what, field.value, field.limit); !checked) return checked;
    return {};
}

}  // namespace qm::limits
