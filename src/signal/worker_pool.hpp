#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
// The queue, the count of running tasks, the kept exception and the stop
// flag, all under the mutex, are the whole state. Made for batches that come
// again and again, as the tasks of successive ingestion calls do: waking a
// sleeping thread costs tens of microseconds, as much as a short batch runs,
// so a worker without a task, and the caller in wait(), first watch for a
// while (see watch()) before they sleep on their condition variable. Once no
// batch comes, every thread sleeps.
class WorkerPool {
public:
    // What the machine runs at once: hardware_concurrency(), or 1 when it
    // reports 0.
    static std::size_t hardwareThreads() noexcept;

    // min(threads, limit) workers, at least one; growTo() may add workers up
    // to `limit`. Without a limit the pool keeps `threads` workers.
    explicit WorkerPool(std::size_t threads);
    WorkerPool(std::size_t threads, std::size_t limit);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Starts workers until there are min(threads, limit); never stops one.
    // Called by the thread that submits and waits.
    void growTo(std::size_t threads);

    void submit(std::function<void()> task);
    void wait();
    // Like wait() but never throws: a captured exception is dropped, so that
    // it cannot surface from a later, unrelated wait().
    void waitQuietly() noexcept;

    std::size_t threadCount() const noexcept { return workers_.size(); }

private:
    void work() noexcept;
    template <typename Ready>
    void watch(std::unique_lock<std::mutex>& held, Ready ready) noexcept;
    bool idle() const noexcept { return queue_.empty() && running_ == 0; }
    void lock(std::unique_lock<std::mutex>& held) noexcept;
    void changed() noexcept { changes_.store(changes_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
    std::exception_ptr waitIdle() noexcept;
    void stopAndJoin() noexcept;

    std::mutex mutex_;
    std::condition_variable workAvailable_;
    std::condition_variable allDone_;
    std::deque<std::function<void()>> queue_;
    std::size_t running_ = 0;
    std::exception_ptr failure_;
    bool stopping_ = false;
    // Counts the changes a watcher waits for (a task queued, the pool idle,
    // the stop), bumped under the mutex; a watcher reads it without the lock
    // to learn when the state is worth looking at again. It counts nothing
    // of the state itself.
    alignas(64) std::atomic<std::uint64_t> changes_{0};
    alignas(64) std::size_t limit_;
    std::vector<std::thread> workers_;
};

}  // namespace phonalis
