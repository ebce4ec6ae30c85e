#include "signal/worker_pool.hpp"

#include <chrono>
#include <utility>

namespace phonalis {

namespace {

using Clock = std::chrono::steady_clock;

// How long an idle worker keeps watching once no task of the pool runs, and
// how long it watches at most while others still run.
constexpr auto afterIdle = std::chrono::microseconds(200);
constexpr auto whileBusy = std::chrono::microseconds(2000);
// How long the waiter watches for the end of the batch before it sleeps.
constexpr auto waiterWatch = std::chrono::microseconds(2000);
// Attempts at the pool's mutex before a thread sleeps on it: it is only ever
// held for a few instructions.
constexpr int lockAttempts = 64;

inline void relax() noexcept {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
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
        std::lock_guard guard(mutex_);
        stopping_.store(true);
    }
    taskAvailable_.notify_all();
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

void WorkerPool::submit(std::function<void()> task) {
    std::size_t queued;
    {
        std::unique_lock held(mutex_, std::defer_lock);
        lock(held);
        queue_.push_back(std::move(task));
        ++batch_;
        busy_.fetch_add(1);
        queued = queued_.fetch_add(1) + 1;
    }
    // A watcher counts itself out only after it has claimed a task or, when it
    // gives up, before it looks for one under the lock: a task that no
    // watcher counted here can take is one that a sleeper must be woken for.
    if (queued > watching_.load()) {
        taskAvailable_.notify_one();
    }
}

std::exception_ptr WorkerPool::waitIdle() noexcept {
    const auto until = Clock::now() + waiterWatch;
    while (busy_.load() != 0 && Clock::now() < until) {
        relax();
    }
    std::unique_lock held(mutex_, std::defer_lock);
    lock(held);
    allDone_.wait(held, [this] { return queue_.empty() && running_ == 0; });
    watchLimit_.store(batch_);
    batch_ = 0;
    return std::exchange(failure_, nullptr);
}

void WorkerPool::waitQuietly() noexcept { waitIdle(); }

void WorkerPool::wait() {
    if (std::exception_ptr failure = waitIdle()) {
        std::rethrow_exception(failure);
    }
}

// Takes one queued task for the calling worker, if one is left unclaimed.
bool WorkerPool::claimTask() noexcept {
    std::size_t n = queued_.load();
    while (n != 0) {
        if (queued_.compare_exchange_weak(n, n - 1)) {
            return true;
        }
    }
    return false;
}

// An idle worker, if fewer than the last batch's size already watch, spins
// until it claims a task, the pool stops, no task has run for afterIdle, or
// it has watched for whileBusy. Returns whether it claimed a task.
bool WorkerPool::watchForTask() noexcept {
    if (watching_.fetch_add(1) >= watchLimit_.load()) {
        watching_.fetch_sub(1);
        return false;
    }
    const auto start = Clock::now();
    auto quietSince = start;
    bool claimed = false;
    while (!stopping_.load()) {
        if (queued_.load() != 0 && claimTask()) {
            claimed = true;
            break;
        }
        const auto now = Clock::now();
        if (busy_.load() != 0) {
            quietSince = now;
        }
        if (now - quietSince >= afterIdle || now - start >= whileBusy) {
            break;
        }
        relax();
    }
    watching_.fetch_sub(1);
    return claimed;
}

void WorkerPool::work() {
    std::unique_lock held(mutex_, std::defer_lock);
    for (;;) {
        bool claimed = watchForTask();
        lock(held);
        // A claimed task is in the queue; otherwise claim one here, or leave
        // when the pool stops and every queued task has a worker.
        taskAvailable_.wait(held, [&] { return claimed || (claimed = claimTask()) || stopping_.load(); });
        if (!claimed) {
            return;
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
        busy_.fetch_sub(1);
        const bool idle = queue_.empty() && running_ == 0;
        held.unlock();
        if (idle) {
            allDone_.notify_all();
        }
    }
}

}  // namespace phonalis
