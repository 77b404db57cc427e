// Value-or-error: every operation answers its value or an error text the page can show.
#pragma once

#include <string>

#include <tl/expected.hpp>

namespace qm {

template <typename T>
using Result = tl::expected<T, std::string>;

inline tl::unexpected<std::string> fail(std::string text) {
    return tl::unexpected<std::string>(std::move(text));
}

}  // namespace qm
