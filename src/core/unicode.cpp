#include "core/unicode.hpp"

namespace qm::unicode {

namespace {

void append_code_point(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

Decoded decode_utf8(std::string_view text, std::size_t pos) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(pos);
    if (lead < 0x80) return {lead, 1, true};
    // The well-formed sequences of the Unicode Standard (table 3-7): the second byte's
    // range depends on the lead, which rules out overlong forms, surrogates and
    // values past U+10FFFF.
    std::size_t length;
    char32_t value;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {kReplacementCharacter, 1, false};
    }
    for (std::size_t k = 1; k < length; ++k) {
        const bool fits = pos + k < text.size() && at(pos + k) >= (k == 1 ? low : 0x80) &&
                          at(pos + k) <= (k == 1 ? high : 0xBF);
        if (!fits) return {kReplacementCharacter, k, false};  // the maximal subpart
        value = (value << 6) | (at(pos + k) & 0x3F);
    }
    return {value, length, true};
}

bool is_whitespace(char32_t c) {
    if (c >= 0x09 && c <= 0x0D) return true;
    if (c >= 0x2000 && c <= 0x200A) return true;
    switch (c) {
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return false;
    }
}

std::string_view trim(std::string_view text) {
    return trim_to(text, [](char32_t c) { return !is_whitespace(c); });
}

std::string_view trim_to(std::string_view text, bool (*keep)(char32_t)) {
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto [c, length, valid] = decode_utf8(text, pos);
        if (keep(c)) {
            if (begin == text.size()) begin = pos;
            end = pos + length;
        }
        pos += length;
    }
    return begin == text.size() ? std::string_view() : text.substr(begin, end - begin);
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t word_begin = std::string_view::npos;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto [c, length, valid] = decode_utf8(text, pos);
        if (is_whitespace(c)) {
            if (word_begin != std::string_view::npos) {
                words.push_back(text.substr(word_begin, pos - word_begin));
                word_begin = std::string_view::npos;
            }
        } else if (word_begin == std::string_view::npos) {
            word_begin = pos;
        }
        pos += length;
    }
    if (word_begin != std::string_view::npos) words.push_back(text.substr(word_begin));
    return words;
}

std::string lower_for_matching(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto [c, length, valid] = decode_utf8(text, pos);
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if (c == 0x212A) {  // KELVIN SIGN
            out += 'k';
        } else if (c == 0x0130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE
            out += "i\xCC\x87";
        } else {
            out.append(text.substr(pos, length));
        }
        pos += length;
    }
    return out;
}

std::string upper_for_matching(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto [c, length, valid] = decode_utf8(text, pos);
        const char* mapped = nullptr;
        switch (c) {
            case 0x00DF: mapped = "SS"; break;
            case 0x0131: mapped = "I"; break;
            case 0x017F: mapped = "S"; break;
            case 0x0149: mapped = "\xCA\xBCN"; break;
            case 0x01F0: mapped = "J\xCC\x8C"; break;
            case 0x1E96: mapped = "H\xCC\xB1"; break;
            case 0x1E97: mapped = "T\xCC\x88"; break;
            case 0x1E98: mapped = "W\xCC\x8A"; break;
            case 0x1E99: mapped = "Y\xCC\x8A"; break;
            case 0x1E9A: mapped = "A\xCA\xBE"; break;
            case 0xFB00: mapped = "FF"; break;
            case 0xFB01: mapped = "FI"; break;
            case 0xFB02: mapped = "FL"; break;
            case 0xFB03: mapped = "FFI"; break;
            case 0xFB04: mapped = "FFL"; break;
            case 0xFB05:
            case 0xFB06: mapped = "ST"; break;
            default: break;
        }
        if (c >= 'a' && c <= 'z') out += static_cast<char>(c - 'a' + 'A');
        else if (mapped) out += mapped;
        else out.append(text.substr(pos, length));
        pos += length;
    }
    return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    auto continues = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    // The byte after the cut continues a sequence: back to its lead, at most three
    // bytes before, and cut there. Ill-formed bytes with no lead that near are cut as
    // they come.
    std::size_t lead = max_bytes;
    while (lead > 0 && max_bytes - lead < 3 && continues(lead)) --lead;
    return text.substr(0, continues(lead) ? max_bytes : lead);
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Decoded d = decode_utf8(bytes, pos);
        if (d.valid) out.append(bytes.substr(pos, d.length));
        else out += kReplacement;
        pos += d.length;
    }
    return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) append_code_point(out, c);
    return out;
}

}  // namespace qm::unicode
