// The state letter of a process as /proc shows it, for zombie checks in tests.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace qm::testing {

// 'Z' for a zombie, 0 when the process is gone, else its state letter.
inline char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return 0;
    auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

}  // namespace qm::testing
