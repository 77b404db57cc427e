// Unicode-aware white space handling over UTF-8 text. Model answers carry no-break
// spaces, ideographic spaces and line separators as often as ASCII blanks, so
// trimming and word splitting follow the Unicode White_Space property.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm::unicode {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One step through UTF-8 text: the code point at a position and the bytes it takes.
struct Decoded {
    char32_t code_point;  // U+FFFD for an ill-formed sequence
    std::size_t length;   // at least 1, so any byte string can be walked
    bool valid;           // false for an ill-formed sequence
};

// Decodes the code point at text[pos] (pos < text.size()). An ill-formed sequence
// takes its maximal subpart: the longest start of a well-formed sequence, or one
// byte; each such part stands for one U+FFFD.
Decoded decode_utf8(std::string_view text, std::size_t pos);

// The Unicode White_Space property (25 code points, U+0085 and U+3000 included).
bool is_whitespace(char32_t code_point);

// The text without white space at either end.
std::string_view trim(std::string_view text);

// The text from its first to its last code point for which keep() holds.
std::string_view trim_to(std::string_view text, bool (*keep)(char32_t));

// The words of the text, split at runs of white space; no empty words.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Lower-cased text for finding ASCII names and phrases in it. Of the Unicode
// lower-case mappings, only those whose result holds ASCII letters can make or break
// such a match: ASCII itself, KELVIN SIGN (to "k") and I WITH DOT ABOVE (to "i" and
// a combining dot). Those are applied; other characters are kept as they are.
std::string lower_for_matching(std::string_view text);

// Upper-cased text for finding ASCII names in it, by the same reasoning: ASCII, and
// the characters whose upper-case form holds ASCII letters (sharp s, dotless i, long
// s, the Latin ligatures, and a few letters with a combining mark) are mapped.
std::string upper_for_matching(std::string_view text);

// The longest start of the text of at most max_bytes bytes that ends between two code
// points: a sequence the cut would split is left out whole.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// The bytes as UTF-8, each invalid sequence (its maximal subpart) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Latin-1 bytes (the X11 STRING type) as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

}  // namespace qm::unicode
