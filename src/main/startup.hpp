// Start-up helpers of the process entry that need no window system.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "shell/app_config.hpp"

namespace qm::startup {

inline constexpr std::size_t kConfigStackSize = 8 * 1024 * 1024;

struct ConfigOutcome {
    std::optional<shell::AppConfig> config;  // set when building succeeded
    int thread_error = 0;                    // errno-style code when the thread did not start
};

// Builds the configuration with `build` on a thread of its own with a stack of
// `stack_size` bytes and waits for it. An exception inside `build` leaves `config` empty.
ConfigOutcome build_config_on_thread(const std::function<shell::AppConfig()>& build,
                                     std::size_t stack_size = kConfigStackSize);

// The configuration, or a message on standard error and exit status 101.
shell::AppConfig generated_config_or_exit();

}  // namespace qm::startup
