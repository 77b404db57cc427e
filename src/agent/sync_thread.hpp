// The process's one background sync thread. It wakes every 600 seconds (tests set
// QUILLMARK_SYNC_INTERVAL_SECONDS to shorten it) and runs the sync cycle that the
// sync module registers.
#pragma once

#include <functional>
#include <string>

namespace qm::agent {

using SyncCycle = std::function<void(const std::string& db_path)>;

// Installs the cycle the thread runs; without one a wake-up does nothing.
void set_sync_cycle(SyncCycle cycle);

// Starts the detached thread with its own copy of db_path, unless this process
// already started one. Answers whether this call started it.
bool start_sync_thread(const std::string& db_path);

// How many sync threads this process has started (0 or 1).
int sync_threads_started();

}  // namespace qm::agent
