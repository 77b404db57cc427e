// One worker thread that runs jobs one at a time, in the order they were posted:
// work that must stay in call order and mutually exclusive, off the main thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace qm {

class SerialWorker {
public:
    SerialWorker();
    // Runs the jobs already posted, then ends the thread.
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    // Queues a job behind every job posted before it. A job that throws is dropped;
    // the jobs after it still run.
    void post(std::function<void()> job);

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

}  // namespace qm
