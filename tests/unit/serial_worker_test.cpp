#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/serial_worker.hpp"

namespace qm {
namespace {

TEST(SerialWorker, RunsJobsOneAtATimeInPostedOrderOffTheCaller) {
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> on_caller{0};
    const auto caller = std::this_thread::get_id();
    {
        SerialWorker worker;
        // Posted from several threads at once: each thread's jobs keep their order.
        std::vector<std::thread> posters;
        std::mutex order_mutex;
        for (int t = 0; t < 4; ++t) {
            posters.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i) {
                    worker.post([&, t, i] {
                        if (running.fetch_add(1) != 0) ++overlaps;
                        if (std::this_thread::get_id() == caller) ++on_caller;
                        {
                            std::lock_guard lock(order_mutex);
                            order.push_back(t * 1000 + i);
                        }
                        std::this_thread::yield();
                        running.fetch_sub(1);
                    });
                }
            });
        }
        for (auto& p : posters) p.join();
    }  // the destructor runs what was posted, then ends the thread
    ASSERT_EQ(order.size(), 200u);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(on_caller.load(), 0);
    int last[4] = {-1, -1, -1, -1};
    for (int v : order) {
        EXPECT_GT(v % 1000, last[v / 1000]) << "job " << v << " ran out of order";
        last[v / 1000] = v % 1000;
    }
}

TEST(SerialWorker, AJobThatThrowsDoesNotStopTheOnesAfterIt) {
    SerialWorker worker;
    std::promise<int> after;
    worker.post([] { throw std::runtime_error("boom"); });
    worker.post([] { throw 7; });
    worker.post([&] { after.set_value(1); });
    EXPECT_EQ(after.get_future().get(), 1);
}

}  // namespace
}  // namespace qm
