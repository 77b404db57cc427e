#include "core/runtime.hpp"

#include <algorithm>

namespace qm {

ThreadPool::ThreadPool(unsigned threads) {
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void ThreadPool::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void ThreadPool::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

Runtime::Runtime()
    : tasks_(std::max(2u, std::thread::hardware_concurrency())),
      // Blocking work waits on the model server for minutes; keep room for several.
      blocking_(8) {}

Runtime& Runtime::global() {
    // Leaked on purpose: tasks may still run when the process exits from the main loop.
    static Runtime* runtime = new Runtime();
    return *runtime;
}

}  // namespace qm
