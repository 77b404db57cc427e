// Diagnostics of the backend, sync and team modules: one line on standard output, flushed at
// once so that lines of the sync thread and of commands never interleave mid-line.
#pragma once

#include <optional>
#include <string>

namespace qm::backend {

void log_line(const std::string& line);

// An optional text in a log line: Some("value") or None.
std::string some_or_none(const std::optional<std::string>& value);

}  // namespace qm::backend
