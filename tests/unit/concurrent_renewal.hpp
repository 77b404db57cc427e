// Token renewals of the stored backend session on a thread of their own, as fast as
// the store lets them through. Each renewal is one statement that replaces only the
// tokens, and only when the stored refresh token is the one it wrote last: finding
// another means some write put older tokens back, which is what the tests look for.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <string>
#include <thread>

#include "store/store.hpp"

namespace qm::testing {

class ConcurrentRenewal {
public:
    // The stored session's refresh token must be "rt-0".
    explicit ConcurrentRenewal(std::string db_path) : thread_([this, path = std::move(db_path)] { run(path); }) {}
    ~ConcurrentRenewal() { stop(); }
    ConcurrentRenewal(const ConcurrentRenewal&) = delete;
    ConcurrentRenewal& operator=(const ConcurrentRenewal&) = delete;

    int renewals() const { return renewals_; }
    // The renewal that found older tokens in place of its predecessor's, or 0.
    int lost() const { return lost_; }
    // "at-<n>" and "rt-<n>" of the last renewal.
    std::string last_access_token() const { return "at-" + std::to_string(renewals_); }
    std::string last_refresh_token() const { return "rt-" + std::to_string(renewals_); }
    std::string error() const { return done_ ? error_ : std::string(); }

    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        done_ = true;
    }

private:
    void run(const std::string& path) {
        auto conn = store::open_store(path);
        if (!conn) {
            error_ = conn.error();
            return;
        }
        for (int n = 1; !stopping_; ++n) {
            auto stmt = conn->prepare(
                "UPDATE config SET value = json_set(value, '$.access_token', ?1, '$.refresh_token', ?2) "
                "WHERE key = 'user_session' AND json_extract(value, '$.refresh_token') = ?3");
            if (!stmt) {
                error_ = stmt.error();
                return;
            }
            const std::string access = "at-" + std::to_string(n), refresh = "rt-" + std::to_string(n),
                              previous = "rt-" + std::to_string(n - 1);
            if (stmt->bind(1, std::string_view(access)).bind(2, std::string_view(refresh)).bind(3, std::string_view(previous)).step() !=
                db::Step::Done) {
                error_ = conn->error_message();
                return;
            }
            if (sqlite3_changes(conn->raw()) != 1) {
                lost_ = n;
                return;
            }
            renewals_ = n;
        }
    }

    std::atomic<int> renewals_{0};
    std::atomic<int> lost_{0};
    std::atomic<bool> stopping_{false};
    bool done_ = false;
    std::string error_;
    std::thread thread_;
};

}  // namespace qm::testing
