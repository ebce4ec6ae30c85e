#include "signal/worker_pool.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace phonalis {

namespace {

using Clock = std::chrono::steady_clock;

// How long the caller in wait(), and a worker without a task, watch while a
// batch still runs: batches of up to about a second of audio in a few
// channels end within it, with every thread awake for the next one.
constexpr auto batchWatch = std::chrono::microseconds(2000);
// How long a worker watches once the pool is idle: the caller's turn from
// one batch to the next. A meter fed now and then pays it once per batch and
// worker.
constexpr auto gapWatch = std::chrono::microseconds(200);
// Watching rounds between two offers of the core to any other ready thread,
// a few microseconds: the pools of several meters on one machine then leave
// the cores to the workers that have work.
constexpr unsigned yieldEvery = 64;
// Attempts at the mutex before a thread sleeps on it. It is held for a few
// instructions only, and a thread that sleeps on it must be woken, which costs
// as much as a short batch.
constexpr int lockAttempts = 64;

inline void relax() noexcept {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

std::size_t WorkerPool::hardwareThreads() noexcept {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

WorkerPool::WorkerPool(std::size_t threads) : WorkerPool(threads, threads) {}

WorkerPool::WorkerPool(std::size_t threads, std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {
    try {
        growTo(std::max<std::size_t>(threads, 1));
    } catch (...) {
        stopAndJoin();
        throw;
    }
}

WorkerPool::~WorkerPool() { stopAndJoin(); }

void WorkerPool::growTo(std::size_t threads) {
    const std::size_t count = std::min(threads, limit_);
    if (count <= workers_.size()) {
        return;
    }
    workers_.reserve(count);
    while (workers_.size() < count) {
        workers_.emplace_back([this] { work(); });
    }
}

// Workers leave only once the queue is empty, so every queued task still runs.
void WorkerPool::stopAndJoin() noexcept {
    {
        std::unique_lock held(mutex_, std::defer_lock);
        lock(held);
        stopping_ = true;
        changed();
    }
    workAvailable_.notify_all();
    for (auto& t : workers_) {
        t.join();
    }
}

void WorkerPool::lock(std::unique_lock<std::mutex>& held) noexcept {
    for (int i = 0; i < lockAttempts; ++i) {
        if (held.try_lock()) {
            return;
        }
        relax();
    }
    held.lock();
}

// With `held` locked and ready() false: watches, with the lock released,
// until ready() holds, batchWatch has passed or the pool has been idle for
// gapWatch; returns with `held` locked. The lock is tried only after a
// change, so watchers leave it to the threads that submit and finish tasks.
template <typename Ready>
void WorkerPool::watch(std::unique_lock<std::mutex>& held, Ready ready) noexcept {
    auto until = Clock::now() + (idle() ? gapWatch : batchWatch);
    std::uint64_t seen = changes_.load(std::memory_order_relaxed);
    held.unlock();
    for (unsigned round = 1;; ++round) {
        if (changes_.load(std::memory_order_relaxed) != seen && held.try_lock()) {
            if (ready()) {
                return;
            }
            if (idle()) {
                until = std::min(until, Clock::now() + gapWatch);
            }
            seen = changes_.load(std::memory_order_relaxed);
            held.unlock();
        }
        if (Clock::now() >= until) {
            break;
        }
        relax();
        if (round % yieldEvery == 0) {
            std::this_thread::yield();
        }
    }
    lock(held);
}

void WorkerPool::submit(std::function<void()> task) {
    {
        std::unique_lock held(mutex_, std::defer_lock);
        lock(held);
        queue_.push_back(std::move(task));
        changed();
    }
    // Cheap when no worker sleeps: the watchers see the change.
    workAvailable_.notify_one();
}

std::exception_ptr WorkerPool::waitIdle() noexcept {
    std::unique_lock held(mutex_, std::defer_lock);
    lock(held);
    const auto ready = [this] { return idle(); };
    if (!ready()) {
        watch(held, ready);
    }
    allDone_.wait(held, ready);
    return std::exchange(failure_, nullptr);
}

void WorkerPool::waitQuietly() noexcept { waitIdle(); }

void WorkerPool::wait() {
    if (std::exception_ptr failure = waitIdle()) {
        std::rethrow_exception(failure);
    }
}

void WorkerPool::work() noexcept {
    const auto ready = [this] { return !queue_.empty() || stopping_; };
    std::unique_lock held(mutex_, std::defer_lock);
    lock(held);
    for (;;) {
        workAvailable_.wait(held, ready);
        if (queue_.empty()) {
            return;  // stopping, and every queued task has been taken
        }
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        held.unlock();

        std::exception_ptr failure;
        try {
            task();
        } catch (...) {
            failure = std::current_exception();
        }
        // The task's captures go before the waiter can see the pool idle.
        task = nullptr;

        lock(held);
        if (failure && !failure_) {
            failure_ = std::move(failure);
        }
        --running_;
        if (idle()) {
            changed();
            allDone_.notify_all();
        }
        if (!ready()) {
            watch(held, ready);
        }
    }
}

}  // namespace phonalis
