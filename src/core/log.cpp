#include "core/log.hpp"

#include <cstdio>

namespace qm {
namespace {

void write_line(std::FILE* stream, const std::string& line) {
    std::string out = line + '\n';
    std::fwrite(out.data(), 1, out.size(), stream);
    std::fflush(stream);
}

}  // namespace

void log_line(const std::string& line) { write_line(stdout, line); }

void log_error_line(const std::string& line) { write_line(stderr, line); }

std::string some_or_none(const std::optional<std::string>& value) {
    return value ? "Some(\"" + *value + "\")" : "None";
}

}  // namespace qm
