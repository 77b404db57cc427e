// The async run time: a pool of task threads and a pool for blocking work.
// Jobs are fire-and-forget closures; a job that needs a result captures a promise.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace qm {

class ThreadPool {
public:
    explicit ThreadPool(unsigned threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void post(std::function<void()> job);

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

class Runtime {
public:
    Runtime();

    // A task: a command that runs beside the main thread.
    void spawn(std::function<void()> job) { tasks_.post(std::move(job)); }

    // Blocking work handed off by a task; the caller waits on the future.
    template <typename F>
    auto spawn_blocking(F fn) -> std::future<decltype(fn())> {
        using R = decltype(fn());
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto future = task->get_future();
        blocking_.post([task] { (*task)(); });
        return future;
    }

    // The process-wide run time, built on first use.
    static Runtime& global();

private:
    ThreadPool tasks_;
    ThreadPool blocking_;
};

}  // namespace qm
