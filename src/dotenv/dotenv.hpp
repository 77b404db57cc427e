// Environment files (".env.local"): a line parser that knows nothing of files or the
// process, and the loader that finds a file upwards from the working folder and puts
// its assignments into the process environment. Every failure is silent.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::dotenv {

struct Assignment {
    std::string name;
    std::string value;
    bool operator==(const Assignment&) const = default;
};

// Looks a name up in the process environment (or a stand-in for it in tests).
using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

// Parses one file line by line. Substitutions see `env` first, then the values that
// earlier lines of the same text assigned (the first assignment of a name counts).
class Parser {
public:
    explicit Parser(Lookup env) : env_(std::move(env)) {}

    // Parses one line (without its line break). Returns false for a bad line; the
    // caller stops there. An assignment, if any, is appended to assignments().
    bool feed(std::string_view line);

    const std::vector<Assignment>& assignments() const { return assignments_; }

private:
    std::optional<std::string> lookup(const std::string& name) const;

    Lookup env_;
    std::vector<Assignment> assignments_;
};

struct ParseResult {
    std::vector<Assignment> assignments;  // in file order, of the lines before any bad one
    std::optional<std::size_t> bad_line;  // 1-based number of the first bad line
};

// Parses a whole text; lines end at "\n" (a "\r" before it is dropped).
ParseResult parse(std::string_view text, const Lookup& env);

// Joins `name` to `start`, then to each folder above it, up to the root, and answers
// the first result that is a regular file. Any failure other than "not there" ends
// the search without a file.
std::optional<std::filesystem::path> find_upward(const std::filesystem::path& start,
                                                 const std::filesystem::path& name);

// Finds `name` upwards from the working folder and sets each assigned variable that
// the process environment does not hold yet (an empty value counts as held).
void load(const std::filesystem::path& name);

// The same, starting from `start`.
void load_from(const std::filesystem::path& start, const std::filesystem::path& name);

}  // namespace qm::dotenv
