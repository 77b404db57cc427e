#include "http/form.hpp"

#include "http/http.hpp"

namespace qm::http {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string form_escape(const std::string& text, Space space) {
    std::string out = percent_encode(text);
    if (space == Space::Percent) return out;
    std::string plus;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out.compare(i, 3, "%20") == 0) {
            plus += '+';
            i += 2;
        } else {
            plus += out[i];
        }
    }
    return plus;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields, Space space) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        out += form_escape(name, space) + '=' + form_escape(value, space);
    }
    return out;
}

std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

FormPairs parse_form(std::string_view text) {
    FormPairs pairs;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text.substr(start, end - start);
        if (!piece.empty()) {
            size_t eq = piece.find('=');
            std::string name = form_decode(piece.substr(0, eq));
            std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
            pairs[name] = value;
        }
        start = end + 1;
    }
    return pairs;
}

std::optional<Target> parse_target(std::string_view target) {
    if (target.empty() || target[0] != '/') return std::nullopt;
    for (unsigned char c : target) {
        if (c <= 0x20 || c == 0x7f) return std::nullopt;
    }
    target = target.substr(0, target.find('#'));
    Target out;
    size_t question = target.find('?');
    out.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) out.query = parse_form(target.substr(question + 1));
    return out;
}

}  // namespace qm::http
