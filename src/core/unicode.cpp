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
    return trim_to(text, [](char32_t c) { return !is_whitespace(c); });
}

std::string_view trim_to(std::string_view text, bool (*keep)(char32_t)) {
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c;
        const std::size_t length = decode_utf8(text, pos, c);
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

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    const size_t n = bytes.size();
    auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < n) {
        unsigned char c = at(i);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        size_t length;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) length = 2;
        else if (c == 0xE0) { length = 3; low = 0xA0; }
        else if (c >= 0xE1 && c <= 0xEC) length = 3;
        else if (c == 0xED) { length = 3; high = 0x9F; }
        else if (c >= 0xEE && c <= 0xEF) length = 3;
        else if (c == 0xF0) { length = 4; low = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) length = 4;
        else if (c == 0xF4) { length = 4; high = 0x8F; }
        else {
            out += kReplacement;
            ++i;
            continue;
        }
        size_t k = i + 1;
        bool valid = true;
        for (size_t part = 1; part < length; ++part, ++k) {
            unsigned char lo = part == 1 ? low : 0x80, hi = part == 1 ? high : 0xBF;
            if (k >= n || at(k) < lo || at(k) > hi) {
                valid = false;
                break;
            }
        }
        if (valid) out.append(bytes.substr(i, length));
        else out += kReplacement;  // the byte that broke the sequence starts afresh
        i = k;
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
