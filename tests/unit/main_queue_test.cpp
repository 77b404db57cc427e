// Jobs for the main thread: run on the thread that runs the loop, at once when posted
// there, and never once the queue has closed, not even on the worker that posts them.
#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "shell/main_queue.hpp"

using qm::shell::close_main_queue;
using qm::shell::open_main_queue;
using qm::shell::post_to_main;

namespace {

// The default main context, run on the test's thread as the window's loop runs it.
class MainQueue : public ::testing::Test {
protected:
    void SetUp() override { open_main_queue(); }
    void TearDown() override {
        close_main_queue();
        drain();
    }

    // Runs the loop until `done` holds (checked on every pass) or 10 s have gone.
    template <typename Done>
    bool run_until(Done done) {
        const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
        while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
        return done();
    }

    // Dispatches whatever waits in the default context.
    void drain() {
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    }
};

TEST_F(MainQueue, AWorkersJobRunsOnTheLoopsThread) {
    const auto loop_thread = std::this_thread::get_id();
    std::atomic<bool> ran{false};
    std::thread::id ran_on;
    std::thread worker([&] {
        post_to_main([&] {
            ran_on = std::this_thread::get_id();
            ran = true;
        });
    });
    worker.join();
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    EXPECT_TRUE(run_until([&] { return ran.load(); }));
    g_main_context_release(nullptr);
    EXPECT_EQ(ran_on, loop_thread);
}

TEST_F(MainQueue, AJobPostedOnTheLoopsThreadRunsAtOnce) {
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    bool ran = false;
    post_to_main([&] { ran = true; });
    EXPECT_TRUE(ran);
    g_main_context_release(nullptr);
}

// The window's loop has ended and nobody owns the context: a worker's answer must not
// run on the worker (GLib's invoke would run it right there), nor later.
TEST_F(MainQueue, OnceClosedNoJobRunsAndWhatItHeldIsReleased) {
    std::atomic<int> runs{0};
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;

    // One job waits in the loop when the queue closes; one is posted after.
    std::thread([&, held] { post_to_main([&runs, held] { ++runs; }); }).join();
    close_main_queue();
    std::thread([&, held] { post_to_main([&runs, held] { ++runs; }); }).join();
    held.reset();

    drain();
    EXPECT_EQ(runs.load(), 0);
    EXPECT_TRUE(watch.expired());

    // Posted on the thread that owned the loop, after it ended: dropped as well.
    post_to_main([&] { ++runs; });
    drain();
    EXPECT_EQ(runs.load(), 0);
}

TEST_F(MainQueue, AThrowingJobDoesNotUnwindThroughTheLoop) {
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    bool after = false;
    std::thread([] { post_to_main([] { throw std::runtime_error("boom"); }); }).join();
    std::thread([&] { post_to_main([&] { after = true; }); }).join();
    EXPECT_TRUE(run_until([&] { return after; }));
    g_main_context_release(nullptr);
}

}  // namespace
