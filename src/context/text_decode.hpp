// Decoding a program's output bytes into text.
#pragma once

#include <string>
#include <string_view>

namespace qm::context {

// The bytes as UTF-8, each invalid sequence (its maximal subpart) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Latin-1 bytes (the X11 STRING type) as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

// Valid UTF-8 with Unicode white space removed at both ends.
std::string trim_unicode(std::string_view text);

}  // namespace qm::context
