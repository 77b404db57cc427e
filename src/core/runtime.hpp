// The async run time: one pool of threads that grows as work arrives and lets idle
// threads go. Tasks (commands that run beside the main thread) and the blocking work
// they do share it. Nothing caps the number of threads, so long tasks (a model pull
// that runs for an hour) never keep a capture waiting for a free thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>

namespace qm {

class ThreadPool {
public:
    // Threads idle for `keep_alive` end; the next job starts a new one.
    explicit ThreadPool(std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
    // Runs the jobs still queued, then waits for every thread to end.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Runs the job on an idle thread, or on a new one when none is idle. The job
    // must not throw.
    void post(std::function<void()> job);

    // True on one of this pool's threads.
    bool on_worker() const;
    // Threads alive now, busy or idle.
    std::size_t threads() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

class Runtime {
public:
    Runtime() = default;

    // A task: a command that runs beside the main thread.
    void spawn(std::function<void()> job) { pool_.post(std::move(job)); }

    // Blocking work handed to the pool; the caller waits on the future, which
    // carries the job's exception when it throws.
    template <typename F>
    auto spawn_blocking(F fn) -> std::future<decltype(fn())> {
        using R = decltype(fn());
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto future = task->get_future();
        pool_.post([task] { (*task)(); });
        return future;
    }

    // Blocking work for the caller, which waits for its value (an exception passes
    // through). A task runs it on its own thread: the pool grows for anyone else, so
    // no thread sits waiting for a second one.
    template <typename F>
    auto run_blocking(F fn) -> decltype(fn()) {
        if (pool_.on_worker()) return fn();
        return spawn_blocking(std::move(fn)).get();
    }

    bool on_worker() const { return pool_.on_worker(); }
    std::size_t threads() const { return pool_.threads(); }

    // The process-wide run time, built on first use.
    static Runtime& global();

private:
    ThreadPool pool_;
};

}  // namespace qm
