// The process's one background sync thread. It wakes every 600 seconds (tests set
// QUILLMARK_SYNC_INTERVAL_SECONDS to shorten it) and runs one sync cycle on the store.
// The code that builds the first agent starts it; nothing needs registering first.
#pragma once

#include <string>

namespace qm::sync {

// Starts the detached thread with its own copy of db_path, unless this process
// already started one. Answers whether this call started it.
bool start_sync_thread(const std::string& db_path);

// How many sync threads this process has started (0 or 1).
int sync_threads_started();

}  // namespace qm::sync
