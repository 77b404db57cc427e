// Waiting on a condition, the one way the end-to-end tests wait: poll until it holds
// or the deadline passes. Deadlines are sized for a 2-core machine under load; a
// wait ends as soon as its condition holds, so they cost a quick machine nothing.
#pragma once

#include <chrono>
#include <thread>

namespace qm::e2e {

// Something the program does at once (a click's effect, a toast, a log line).
inline constexpr std::chrono::milliseconds kPromptly{30000};
// Work that takes a while even on a quick machine: a capture cycle, an upload, a PDF.
inline constexpr std::chrono::milliseconds kEventually{90000};

// Polls `condition` every `every` until it holds (true) or `deadline` passes (false,
// after one last look).
template <typename Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds deadline = kPromptly,
                std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(every);
    }
    return static_cast<bool>(condition());
}

}  // namespace qm::e2e
