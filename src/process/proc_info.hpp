// What the kernel shows of processes and listening sockets under /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace qm::process {

struct ProcessInfo {
    char state = 0;           // 'R', 'S', ..., 'Z' for a zombie
    uint64_t start_time = 0;  // clock ticks after boot; fixed at fork, so a reused pid differs
    uid_t uid = 0;            // real user
};

// Nothing when there is no such process (or its entries cannot be read).
std::optional<ProcessInfo> process_info(pid_t pid);

// Running: it exists and is not a zombie.
bool is_running(pid_t pid);

// This boot's id (/proc/sys/kernel/random/boot_id); empty when it cannot be read.
std::string boot_id();

// Who listens on a TCP port where a bind to 127.0.0.1 would clash: 127.0.0.1,
// 0.0.0.0, :: or ::ffff:127.0.0.1.
struct PortHolder {
    pid_t pid = 0;     // 0: a program whose descriptors we cannot read
    std::string name;  // its /proc/<pid>/comm
};
std::optional<PortHolder> loopback_listener(int port);

}  // namespace qm::process
