#include "core/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace qm {

struct ThreadPool::State {
    explicit State(std::chrono::milliseconds keep) : keep_alive(keep) {}

    std::mutex mutex;
    std::condition_variable wake;      // a job arrived, or the pool is stopping
    std::condition_variable all_gone;  // the last thread ended
    std::deque<std::function<void()>> jobs;
    std::size_t live = 0;  // threads started and not yet ended
    std::size_t idle = 0;  // threads waiting for a job
    bool stopping = false;
    const std::chrono::milliseconds keep_alive;
};

namespace {

thread_local const ThreadPool::State* current_pool = nullptr;

// Threads are detached and share the state, so a thread that has just said it
// ended may still touch it while the pool's owner goes away.
void work(const std::shared_ptr<ThreadPool::State>& state) {
    current_pool = state.get();
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (state->jobs.empty()) {
            if (state->stopping) break;
            ++state->idle;
            const bool woken = state->wake.wait_for(lock, state->keep_alive,
                                                    [&] { return state->stopping || !state->jobs.empty(); });
            --state->idle;
            if (!woken) break;  // idle for too long
            continue;
        }
        std::function<void()> job = std::move(state->jobs.front());
        state->jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // what the job held goes before the thread waits again
        lock.lock();
    }
    if (--state->live == 0) state->all_gone.notify_all();
}

}  // namespace

ThreadPool::ThreadPool(std::chrono::milliseconds keep_alive) : state_(std::make_shared<State>(keep_alive)) {}

ThreadPool::~ThreadPool() {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
    state_->all_gone.wait(lock, [&] { return state_->live == 0; });
}

void ThreadPool::post(std::function<void()> job) {
    bool start = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->jobs.push_back(std::move(job));
        // Every queued job needs a thread of its own that is idle now.
        start = state_->idle < state_->jobs.size();
        if (start) ++state_->live;
    }
    if (start) {
        try {
            std::thread([state = state_] { work(state); }).detach();
        } catch (const std::system_error&) {
            // Out of threads: the job stays queued for the next thread that frees up.
            std::lock_guard lock(state_->mutex);
            if (--state_->live == 0) state_->all_gone.notify_all();
        }
    } else {
        state_->wake.notify_one();
    }
}

bool ThreadPool::on_worker() const { return current_pool == state_.get(); }

std::size_t ThreadPool::threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->live;
}

Runtime& Runtime::global() {
    // Leaked on purpose: tasks may still run when the process exits from the main loop.
    static Runtime* runtime = new Runtime();
    return *runtime;
}

}  // namespace qm
