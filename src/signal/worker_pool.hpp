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
// exception since the last wait is kept and rethrown by wait(). Idle workers
// and the waiter watch for a moment before they sleep, since the tasks of one
// call come and go within microseconds. Destruction finishes the queued
// tasks, then stops and joins every worker.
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
    std::exception_ptr waitIdle() noexcept;
    void stopAndJoin() noexcept;

    std::mutex mutex_;
    std::condition_variable taskAvailable_;
    std::condition_variable allDone_;
    std::deque<std::function<void()>> queue_;
    std::size_t running_ = 0;
    // Queued tasks, and queued plus running ones, mirrored outside the lock
    // so that idle workers and the waiter can watch briefly before they sleep.
    std::atomic<std::size_t> queued_{0};
    std::atomic<std::size_t> busy_{0};
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::vector<std::thread> workers_;
};

}  // namespace phonalis
