#include "sync/sync_thread.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "sync/sync.hpp"

namespace qm::sync {
namespace {

constexpr auto kSyncInterval = std::chrono::seconds(600);

// Tests shorten the period with QUILLMARK_SYNC_INTERVAL_SECONDS (a whole number of
// seconds, at least 1); without it, or with anything else, it is 600 seconds.
std::chrono::seconds sync_interval() {
    const char* text = std::getenv("QUILLMARK_SYNC_INTERVAL_SECONDS");
    if (!text || !*text) return kSyncInterval;
    long seconds = 0;
    const char* end = text + std::strlen(text);
    auto [rest, error] = std::from_chars(text, end, seconds);
    if (error != std::errc() || rest != end || seconds < 1) return kSyncInterval;
    return std::chrono::seconds(seconds);
}

std::atomic<bool> started{false};

void sync_loop(std::string db_path, std::chrono::seconds interval) {
    for (;;) {
        std::this_thread::sleep_for(interval);
        (void)perform_sync(db_path);
    }
}

}  // namespace

bool start_sync_thread(const std::string& db_path) {
    bool expected = false;
    if (!started.compare_exchange_strong(expected, true)) return false;
    try {
        std::thread(sync_loop, db_path, sync_interval()).detach();
    } catch (const std::system_error& e) {
        // The agent works without background sync; a later initialisation may try again.
        log_line(std::string("[Sync] Failed to start sync thread: ") + e.what());
        started = false;
        return false;
    }
    return true;
}

int sync_threads_started() { return started ? 1 : 0; }

}  // namespace qm::sync
