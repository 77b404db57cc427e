// The process's launcher thread: children that must end with the program are forked
// there, because their death signal (PR_SET_PDEATHSIG) fires when the thread that
// forked them ends, not only when the program does.
#pragma once

#include <sys/types.h>

#include "core/result.hpp"

namespace qm::process::detail {

// Everything the child needs, made before the fork: between fork and exec the child
// may only make async-signal-safe calls, so it allocates nothing.
struct ExecPlan {
    char* const* candidates;  // program paths tried in order, null-terminated
    char* const* argv;
    char* const* envp;
    int stdio[3];             // what becomes fd 0, 1, 2; -1: inherited
    const char* working_dir;  // null: ours
    bool new_process_group;
};

// Forks on the launcher thread (started on first use, never ended) a child that gets
// SIGKILL when this program ends, however it ends, and executes the plan there. The
// child's pid, or the operating system's error text of a failed fork, chdir or exec.
Result<pid_t> spawn_ending_with_us(const ExecPlan& plan);

}  // namespace qm::process::detail
