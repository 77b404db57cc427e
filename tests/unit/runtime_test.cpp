// The run time's pool: long tasks never keep other work waiting, a task's blocking
// work runs on its own thread, failures reach the waiter, idle threads end.
#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Generous limits: they only keep a broken pool from hanging the suite.
constexpr auto kPatience = 60s;

// Tasks that hold their threads until released, like model pulls that run for long.
class HeldTasks {
public:
    HeldTasks(qm::Runtime& runtime, unsigned count) : released_(release_.get_future().share()) {
        for (unsigned i = 0; i < count; ++i) {
            // Copies, not this: a task may still be waking up when the holder is gone.
            runtime.spawn([released = released_, running = running_] {
                ++*running;
                released.wait_for(kPatience);
                --*running;
            });
        }
    }
    ~HeldTasks() { release(); }
    void release() {
        if (!done_) release_.set_value();
        done_ = true;
    }
    int running() const { return *running_; }

private:
    std::promise<void> release_;
    std::shared_future<void> released_;
    std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
    bool done_ = false;
};

unsigned many_tasks() { return std::max(8u, 2 * std::thread::hardware_concurrency()); }

TEST(Runtime, ATaskWithBlockingWorkAnswersWhileLongTasksHoldTheirThreads) {
    struct Case {
        const char* name;
        unsigned held;
    } cases[] = {{"no other task", 0}, {"eight held tasks", 8}, {"more held tasks than cores", many_tasks()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<int> answer;
        auto answered = answer.get_future();
        qm::Runtime runtime;
        HeldTasks held(runtime, c.held);
        runtime.spawn([&] {
            // A capture: a task that hands its body to the blocking side and waits.
            answer.set_value(runtime.spawn_blocking([] { return 42; }).get());
        });
        ASSERT_EQ(answered.wait_for(kPatience), std::future_status::ready);
        EXPECT_EQ(answered.get(), 42);
        held.release();
    }
}

TEST(Runtime, EveryHeldTaskRunsAtOnce) {
    qm::Runtime runtime;
    const unsigned count = many_tasks();
    HeldTasks held(runtime, count);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (held.running() < static_cast<int>(count) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(held.running(), static_cast<int>(count));
}

TEST(Runtime, ATasksBlockingWorkRunsOnTheTasksOwnThread) {
    qm::Runtime runtime;
    std::promise<std::pair<std::thread::id, std::thread::id>> ids;
    auto answered = ids.get_future();
    runtime.spawn([&] {
        const auto task_thread = std::this_thread::get_id();
        ids.set_value({task_thread, runtime.run_blocking([] { return std::this_thread::get_id(); })});
    });
    ASSERT_EQ(answered.wait_for(kPatience), std::future_status::ready);
    const auto [task_thread, work_thread] = answered.get();
    EXPECT_EQ(task_thread, work_thread);
}

TEST(Runtime, BlockingWorkFromOutsideRunsOnThePool) {
    qm::Runtime runtime;
    EXPECT_FALSE(runtime.on_worker());
    EXPECT_TRUE(runtime.run_blocking([&] { return runtime.on_worker(); }));
}

TEST(Runtime, AFailureInBlockingWorkReachesTheWaiter) {
    qm::Runtime runtime;
    auto throws = [] {
        throw std::runtime_error("broken");
        return 0;
    };
    EXPECT_THROW(runtime.spawn_blocking(throws).get(), std::runtime_error);
    EXPECT_THROW(runtime.run_blocking(throws), std::runtime_error);
    std::promise<std::string> seen;
    runtime.spawn([&] {
        try {
            runtime.run_blocking(throws);
            seen.set_value("no failure");
        } catch (const std::exception& e) {
            seen.set_value(e.what());
        }
    });
    EXPECT_EQ(seen.get_future().get(), "broken");
}

TEST(ThreadPool, IdleThreadsEndAndNewWorkStartsOneAgain) {
    qm::ThreadPool pool(20ms);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::promise<void> ran;
        pool.post([&] { ran.set_value(); });
        ASSERT_EQ(ran.get_future().wait_for(kPatience), std::future_status::ready);
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (pool.threads() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(pool.threads(), 0u);
    }
}

TEST(ThreadPool, JobsStillQueuedRunBeforeThePoolGoes) {
    std::atomic<int> ran{0};
    {
        qm::ThreadPool pool;
        for (int i = 0; i < 50; ++i) pool.post([&] { ++ran; });
    }
    EXPECT_EQ(ran, 50);
}

}  // namespace
