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

// A meter's own pool of worker threads: argument-less tasks are taken first
// in, first out, from one queue under one mutex; wait() blocks until the
// queue is empty and no task runs. A task that throws does not take its
// worker down: the first exception since the last wait is kept and rethrown
// by wait(). Destruction finishes the queued tasks, then stops and joins
// every worker.
//
// Made for batches that come again and again, as the tasks of successive
// ingestion calls do:
// - The next batch follows as soon as the caller has the results, while
//   waking a sleeping thread costs tens of microseconds. So a worker that
//   has run a task watches for work before it sleeps: while tasks still run
//   (up to a bound) and for a moment after, offering its core to any
//   other ready thread every few microseconds. A submission wakes a sleeper
//   only when no watcher is left to take the task.
// - The k-th task of a batch is usually the same work as the k-th of the
//   last one, on the same data. A watching worker leaves the oldest task to
//   the worker that ran its place in the last batch, while that one watches
//   too, so the work stays on one core and finds its data in that core's
//   caches. Tasks are still taken strictly oldest first.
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
    struct Slot {
        std::function<void()> task;
        bool taken = false;
    };
    static constexpr std::size_t nobody = static_cast<std::size_t>(-1);
    struct alignas(64) WorkerState {
        std::atomic<bool> watching{false};
        std::atomic<std::size_t> ranPlace{nobody};  // for place i: who ran it last
    };

    void work(std::size_t index);
    bool watchForTask(std::size_t index, std::size_t& sequence) noexcept;
    bool claim(std::size_t expected, std::size_t& sequence) noexcept;
    bool claimOldest(std::size_t& sequence) noexcept;
    void noteOwner(std::size_t sequence, std::size_t index) noexcept;
    void lock(std::unique_lock<std::mutex>& held) noexcept;
    std::exception_ptr waitIdle() noexcept;
    void stopAndJoin() noexcept;

    std::mutex mutex_;
    std::condition_variable taskAvailable_;
    std::condition_variable allDone_;
    std::deque<Slot> queue_;   // tasks from sequence number front_ on
    std::size_t front_ = 0;
    std::size_t running_ = 0;
    std::exception_ptr failure_;
    // Tasks are numbered in submission order. Read outside the lock by
    // watching threads: how many were submitted and how many claimed, where
    // the current batch started, how many tasks are queued or running.
    alignas(64) std::atomic<std::size_t> submitted_{0};
    alignas(64) std::atomic<std::size_t> claimed_{0};
    std::atomic<std::size_t> batchStart_{0};
    alignas(64) std::atomic<std::size_t> busy_{0};
    alignas(64) std::atomic<std::size_t> watching_{0};  // workers watching now
    std::atomic<bool> stopping_{false};
    // One entry per worker: whether it watches now, and (indexed by place in
    // the batch, for the first threadCount() places) who ran that place last.
    std::vector<WorkerState> state_;
    std::vector<std::thread> workers_;
};

}  // namespace phonalis
