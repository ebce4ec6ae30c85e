#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace phonalis {

// A meter's own pool of worker threads: argument-less tasks start first in,
// first out, under one mutex; wait() blocks until the queue is empty and no
// task runs. A task that throws does not take its worker down: the first
// exception since the last wait is kept and rethrown by wait(). Destruction
// finishes the queued tasks, then stops and joins every worker.
//
// The tasks of one ingestion call arrive together and the next call follows
// as soon as the caller has the results, while waking a sleeping thread costs
// tens of microseconds. So as many idle workers as the last batch had tasks
// watch for work before they sleep: while tasks still run (up to a bound) and
// for a moment after; a submission wakes a sleeper only when no watcher is
// left to take it. The waiter, too, watches before it sleeps.
class WorkerPool {
public:
    // hardware_concurrency() workers, or 1 when it reports 0.
    WorkerPool();
    // `threads` workers; 0 counts as 1.
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::function<void()> task);
    void wait();
    // Like wait() but never throws: a captured exception is dropped, so that
    // it cannot surface from a later, unrelated wait().
    void waitQuietly() noexcept;

    std::size_t threadCount() const noexcept { return workers_.size(); }

private:
    void work();
    bool watchForTask() noexcept;
    bool claimTask() noexcept;
    void lock(std::unique_lock<std::mutex>& lock) noexcept;
    std::exception_ptr waitIdle() noexcept;
    void stopAndJoin() noexcept;

    std::mutex mutex_;
    std::condition_variable taskAvailable_;
    std::condition_variable allDone_;
    std::deque<std::function<void()>> queue_;
    std::size_t running_ = 0;
    std::size_t batch_ = 0;  // tasks submitted since the last wait
    std::exception_ptr failure_;
    // Mirrors of the state above, and the watchers' own counts, read
    // outside the lock by watching threads.
    std::atomic<std::size_t> queued_{0};     // queued tasks no worker has claimed
    std::atomic<std::size_t> busy_{0};       // tasks queued or running
    std::atomic<std::size_t> watching_{0};   // idle workers watching for a task
    std::atomic<std::size_t> watchLimit_{0}; // how many may watch: the last batch's size
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> workers_;
};

}  // namespace phonalis
