// Diagnostics: one line written whole with a single call and flushed at once, so that
// lines of the sync thread, workers and the main thread never interleave mid-line.
#pragma once

#include <optional>
#include <string>

namespace qm {

// One line on standard output.
void log_line(const std::string& line);

// One line on standard error: the failures that end the process.
void log_error_line(const std::string& line);

// An optional text in a log line: Some("value") or None.
std::string some_or_none(const std::optional<std::string>& value);

}  // namespace qm
