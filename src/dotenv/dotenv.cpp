#include "dotenv/dotenv.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "core/text.hpp"

namespace qm::dotenv {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return is_ascii_letter(c) || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_ascii_digit(c) || c == '.'; }

// A cursor over one line.
struct Cursor {
    std::string_view text;
    std::size_t pos = 0;

    bool done() const { return pos >= text.size(); }
    char peek() const { return text[pos]; }
    void skip_blanks() {
        while (!done() && is_blank(peek())) ++pos;
    }
};

}  // namespace

std::optional<std::string> Parser::lookup(const std::string& name) const {
    if (env_) {
        if (auto value = env_(name)) return value;
    }
    for (const auto& earlier : assignments_) {
        if (earlier.name == name) return earlier.value;
    }
    return std::nullopt;
}

bool Parser::feed(std::string_view line) {
    if (!is_valid_utf8(line)) return false;
    Cursor in{line};
    in.skip_blanks();
    if (in.done() || in.peek() == '#') return true;

    // "export NAME=..." is the same assignment; "export=..." assigns a variable named export.
    constexpr std::string_view kExport = "export";
    if (line.substr(in.pos, kExport.size()) == kExport && in.pos + kExport.size() < line.size() &&
        is_blank(line[in.pos + kExport.size()])) {
        in.pos += kExport.size();
        in.skip_blanks();
    }

    const std::size_t name_start = in.pos;
    if (in.done() || !is_name_start(in.peek())) return false;
    while (!in.done() && is_name_char(in.peek())) ++in.pos;
    std::string name(line.substr(name_start, in.pos - name_start));

    in.skip_blanks();
    if (in.done() || in.peek() != '=') return false;
    ++in.pos;
    in.skip_blanks();

    std::string value;
    // "$NAME" or "${NAME}" at in.pos (which holds '$'); false when "${" is never closed.
    auto substitute = [&]() -> bool {
        ++in.pos;  // the '$'
        std::string ref;
        if (!in.done() && in.peek() == '{') {
            const auto close = line.find('}', in.pos + 1);
            if (close == std::string_view::npos) return false;
            ref = std::string(line.substr(in.pos + 1, close - in.pos - 1));
            in.pos = close + 1;
        } else {
            const std::size_t start = in.pos;
            while (!in.done() && (is_ascii_letter(in.peek()) || is_ascii_digit(in.peek()))) ++in.pos;
            if (in.pos == start) {
                value += '$';  // a lone dollar sign stands for itself
                return true;
            }
            ref = std::string(line.substr(start, in.pos - start));
        }
        if (auto found = lookup(ref)) value += *found;
        return true;
    };
    // A backslash escape at in.pos (which holds '\'); false for an unknown escape.
    auto escape = [&]() -> bool {
        ++in.pos;
        if (in.done()) return false;
        const char c = in.peek();
        ++in.pos;
        switch (c) {
            case '\\':
            case '\'':
            case '"':
            case '$':
            case ' ': value += c; return true;
            case 'n': value += '\n'; return true;
            default: return false;
        }
    };

    if (!in.done() && in.peek() == '#') {
        in.pos = line.size();  // "NAME=#..." is the empty text and a comment
    }
    while (!in.done() && !is_blank(in.peek())) {
        const char c = in.peek();
        if (c == '\'') {
            const auto close = line.find('\'', in.pos + 1);
            if (close == std::string_view::npos) return false;
            value.append(line.substr(in.pos + 1, close - in.pos - 1));
            in.pos = close + 1;
        } else if (c == '"') {
            ++in.pos;
            for (;;) {
                if (in.done()) return false;  // unclosed double quote
                const char q = in.peek();
                if (q == '"') {
                    ++in.pos;
                    break;
                }
                if (q == '\\') {
                    if (!escape()) return false;
                } else if (q == '$') {
                    if (!substitute()) return false;
                } else {
                    value += q;
                    ++in.pos;
                }
            }
        } else if (c == '\\') {
            if (!escape()) return false;
        } else if (c == '$') {
            if (!substitute()) return false;
        } else {
            value += c;
            ++in.pos;
        }
    }
    // After the value only blanks and a comment may follow.
    in.skip_blanks();
    if (!in.done() && in.peek() != '#') return false;

    assignments_.push_back({std::move(name), std::move(value)});
    return true;
}

ParseResult parse(std::string_view text, const Lookup& env) {
    Parser parser(env);
    ParseResult result;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!parser.feed(line)) {
            result.bad_line = number;
            break;
        }
    }
    result.assignments = parser.assignments();
    return result;
}

std::optional<std::filesystem::path> find_upward(const std::filesystem::path& start,
                                                 const std::filesystem::path& name) {
    namespace fs = std::filesystem;
    fs::path folder = start;
    for (;;) {
        const fs::path candidate = folder / name;
        std::error_code ec;
        const auto status = fs::status(candidate, ec);
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
            return std::nullopt;  // e.g. access denied: give up rather than guess
        }
        if (!ec && fs::is_regular_file(status)) return candidate;
        fs::path parent = folder.parent_path();
        if (parent.empty() || parent == folder) return std::nullopt;
        folder = std::move(parent);
    }
}

void load_from(const std::filesystem::path& start, const std::filesystem::path& name) {
    const auto file = find_upward(start, name);
    if (!file) return;
    std::ifstream in(*file, std::ios::binary);
    if (!in) return;

    Parser parser([](const std::string& var) -> std::optional<std::string> {
        if (const char* value = std::getenv(var.c_str())) return std::string(value);
        return std::nullopt;
    });
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!parser.feed(line)) break;
    }
    // Lines before a bad line or a read error stay in effect.
    for (const auto& [var, value] : parser.assignments()) {
        // The environment cannot hold a NUL byte; such an assignment is dropped.
        if (var.find('\0') != std::string::npos || value.find('\0') != std::string::npos) continue;
        if (std::getenv(var.c_str()) != nullptr) continue;
        ::setenv(var.c_str(), value.c_str(), 0);
    }
}

void load(const std::filesystem::path& name) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return;
    load_from(cwd, name);
}

}  // namespace qm::dotenv
