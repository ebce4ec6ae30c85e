#include "signal/worker_pool.hpp"

#include <chrono>
#include <utility>

namespace phonalis {

namespace {

// How long an idle worker or the waiter watches for work (or its end) before
// it sleeps on a condition variable: the tasks of one ingestion call arrive
// and finish within microseconds of each other, while waking a sleeping
// thread, and bringing its core back up to speed, costs far more.
constexpr auto spinTime = std::chrono::microseconds(200);

template <typename Done>
void spinUntil(Done done) noexcept {
    const auto until = std::chrono::steady_clock::now() + spinTime;
    while (!done() && std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
    }
}

std::size_t defaultThreadCount() noexcept {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}
}  // namespace

WorkerPool::WorkerPool() : WorkerPool(defaultThreadCount()) {}

WorkerPool::WorkerPool(std::size_t threads) {
    const std::size_t count = threads == 0 ? 1 : threads;
    try {
        workers_.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            workers_.emplace_back([this] { work(); });
        }
    } catch (...) {
        stopAndJoin();
        throw;
    }
}

WorkerPool::~WorkerPool() { stopAndJoin(); }

// Workers leave only once the queue is empty, so every queued task still runs.
void WorkerPool::stopAndJoin() noexcept {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    taskAvailable_.notify_all();
    for (auto& t : workers_) {
        t.join();
    }
}

void WorkerPool::submit(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
        busy_.fetch_add(1, std::memory_order_relaxed);
        queued_.fetch_add(1, std::memory_order_relaxed);
    }
    taskAvailable_.notify_one();
}

std::exception_ptr WorkerPool::waitIdle() noexcept {
    spinUntil([this] { return busy_.load(std::memory_order_relaxed) == 0; });
    std::unique_lock lock(mutex_);
    allDone_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
    return std::exchange(failure_, nullptr);
}

void WorkerPool::waitQuietly() noexcept { waitIdle(); }

void WorkerPool::wait() {
    if (std::exception_ptr failure = waitIdle()) {
        std::rethrow_exception(failure);
    }
}

void WorkerPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty() && !stopping_) {
            lock.unlock();
            spinUntil([this] { return queued_.load(std::memory_order_relaxed) > 0; });
            lock.lock();
        }
        taskAvailable_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
            return;  // stopping, and nothing left to run
        }
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        queued_.fetch_sub(1, std::memory_order_relaxed);
        ++running_;
        lock.unlock();

        std::exception_ptr failure;
        try {
            task();
        } catch (...) {
            failure = std::current_exception();
        }
        // The task's captures go before the waiter can see the pool idle.
        task = nullptr;

        lock.lock();
        if (failure && !failure_) {
            failure_ = std::move(failure);
        }
        --running_;
        busy_.fetch_sub(1, std::memory_order_relaxed);
        if (queue_.empty() && running_ == 0) {
            allDone_.notify_all();
        }
    }
}

}  // namespace phonalis
