#include "agent/sync_thread.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace qm::agent {
namespace {

constexpr auto kSyncInterval = std::chrono::seconds(600);

std::atomic<bool> started{false};
std::mutex cycle_mutex;
SyncCycle& cycle_slot() {
    static auto* cycle = new SyncCycle();  // outlives static destruction; the thread is never joined
    return *cycle;
}

void sync_loop(std::string db_path) {
    for (;;) {
        std::this_thread::sleep_for(kSyncInterval);
        SyncCycle cycle;
        {
            std::lock_guard lock(cycle_mutex);
            cycle = cycle_slot();
        }
        if (cycle) cycle(db_path);
    }
}

}  // namespace

void set_sync_cycle(SyncCycle cycle) {
    std::lock_guard lock(cycle_mutex);
    cycle_slot() = std::move(cycle);
}

bool start_sync_thread(const std::string& db_path) {
    bool expected = false;
    if (!started.compare_exchange_strong(expected, true)) return false;
    try {
        std::thread(sync_loop, db_path).detach();
    } catch (const std::system_error& e) {
        // The agent works without background sync; a later construction may try again.
        std::printf("[Sync] Failed to start sync thread: %s\n", e.what());
        std::fflush(stdout);
        started = false;
        return false;
    }
    return true;
}

int sync_threads_started() { return started ? 1 : 0; }

}  // namespace qm::agent
