#include "backend/log.hpp"

#include <cstdio>

namespace qm::backend {

void log_line(const std::string& line) {
    std::string out = line + '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

std::string some_or_none(const std::optional<std::string>& value) {
    return value ? "Some(\"" + *value + "\")" : "None";
}

}  // namespace qm::backend
