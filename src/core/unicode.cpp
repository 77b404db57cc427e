#include "core/unicode.hpp"

namespace qm::unicode {

std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& code_point) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    std::size_t extra;
    char32_t value;
    char32_t min;
    if ((lead & 0xE0) == 0xC0) { extra = 1; value = lead & 0x1F; min = 0x80; }
    else if ((lead & 0xF0) == 0xE0) { extra = 2; value = lead & 0x0F; min = 0x800; }
    else if ((lead & 0xF8) == 0xF0) { extra = 3; value = lead & 0x07; min = 0x10000; }
    else { code_point = 0xFFFD; return 1; }
    if (pos + extra >= text.size()) {  // truncated at the end
        code_point = 0xFFFD;
        return 1;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
        const unsigned char next = byte(pos + k);
        if ((next & 0xC0) != 0x80) {
            code_point = 0xFFFD;
            return 1;
        }
        value = (value << 6) | (next & 0x3F);
    }
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        code_point = 0xFFFD;
        return 1;
    }
    code_point = value;
    return extra + 1;
}

bool is_whitespace(char32_t c) {
    if (c >= 0x09 && c <= 0x0D) return true;
    if (c >= 0x2000 && c <= 0x200A) return true;
    switch (c) {
        case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return false;
    }
}

std::string_view trim(std::string_view text) {
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c;
        const std::size_t length = decode_utf8(text, pos, c);
        if (!is_whitespace(c)) {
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
        char32_t c;
        const std::size_t length = decode_utf8(text, pos, c);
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
        char32_t c;
        const std::size_t length = decode_utf8(text, pos, c);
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
        char32_t c;
        const std::size_t length = decode_utf8(text, pos, c);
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
            case 0xFB05: case 0xFB06: mapped = "ST"; break;
            default: break;
        }
        if (c >= 'a' && c <= 'z') out += static_cast<char>(c - 'a' + 'A');
        else if (mapped) out += mapped;
        else out.append(text.substr(pos, length));
        pos += length;
    }
    return out;
}

}  // namespace qm::unicode
