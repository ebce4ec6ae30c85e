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
// How long a watcher leaves the oldest task to its watching owner before it
// takes the task itself.
constexpr auto ownerGrace = std::chrono::microseconds(20);
// How many rounds of watching between two offers of the core to other threads.
constexpr unsigned yieldEvery = 64;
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

WorkerPool::WorkerPool(std::size_t threads) : state_(threads == 0 ? 1 : threads) {
    const std::size_t count = state_.size();
    try {
        workers_.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            workers_.emplace_back([this, i] { work(i); });
        }
    } catch (...) {
        stopAndJoin();
        throw;
    }
}

WorkerPool::~WorkerPool() { stopAndJoin(); }

// Workers leave only once every task has been claimed, so every queued task
// still runs.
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
    std::size_t unclaimed;
    {
        std::unique_lock held(mutex_, std::defer_lock);
        lock(held);
        queue_.push_back(Slot{std::move(task)});
        busy_.fetch_add(1);
        unclaimed = submitted_.fetch_add(1) + 1 - claimed_.load();
    }
    // A watcher counts itself out only after it has claimed a task or, when it
    // gives up, before it looks for one under the lock: a task that no
    // watcher counted here can take is one that a sleeper must be woken for.
    if (unclaimed > watching_.load()) {
        taskAvailable_.notify_one();
    }
}

std::exception_ptr WorkerPool::waitIdle() noexcept {
    const auto until = Clock::now() + waiterWatch;
    for (unsigned spins = 1; busy_.load() != 0 && Clock::now() < until; ++spins) {
        relax();
        if (spins % yieldEvery == 0) {
            std::this_thread::yield();
        }
    }
    std::unique_lock held(mutex_, std::defer_lock);
    lock(held);
    allDone_.wait(held, [this] { return queue_.empty() && running_ == 0; });
    batchStart_.store(submitted_.load());
    return std::exchange(failure_, nullptr);
}

void WorkerPool::waitQuietly() noexcept { waitIdle(); }

void WorkerPool::wait() {
    if (std::exception_ptr failure = waitIdle()) {
        std::rethrow_exception(failure);
    }
}

// Claims the task with sequence number `expected` if it is the oldest
// unclaimed one.
bool WorkerPool::claim(std::size_t expected, std::size_t& sequence) noexcept {
    if (expected < submitted_.load() && claimed_.compare_exchange_strong(expected, expected + 1)) {
        sequence = expected;
        return true;
    }
    return false;
}

bool WorkerPool::claimOldest(std::size_t& sequence) noexcept {
    std::size_t oldest = claimed_.load();
    while (oldest < submitted_.load()) {
        if (claimed_.compare_exchange_weak(oldest, oldest + 1)) {
            sequence = oldest;
            return true;
        }
    }
    return false;
}

// Remembers who runs the task's place in its batch.
void WorkerPool::noteOwner(std::size_t sequence, std::size_t index) noexcept {
    const std::size_t place = sequence - batchStart_.load();
    if (place < state_.size()) {
        state_[place].ranPlace.store(index);
    }
}

// Worker `index`, after running a task, spins until it claims a task, the
// pool stops, no task has run for afterIdle, or it has watched for
// whileBusy. Returns whether it claimed a task, and which.
bool WorkerPool::watchForTask(std::size_t index, std::size_t& sequence) noexcept {
    watching_.fetch_add(1);
    state_[index].watching.store(true);
    const auto start = Clock::now();
    auto quietSince = start;
    std::size_t deferred = nobody;  // the task left to its owner
    auto deferredSince = start;
    bool claimed = false;
    unsigned spins = 0;
    while (!stopping_.load()) {
        const std::size_t oldest = claimed_.load();
        if (oldest < submitted_.load()) {
            const std::size_t place = oldest - batchStart_.load();
            const std::size_t owner = place < state_.size() ? state_[place].ranPlace.load() : nobody;
            if (owner == index || owner == nobody || !state_[owner].watching.load()) {
                if ((claimed = claim(oldest, sequence))) {
                    break;
                }
                continue;
            }
            const auto now = Clock::now();
            if (oldest != deferred) {
                deferred = oldest;
                deferredSince = now;
            } else if (now - deferredSince >= ownerGrace && (claimed = claim(oldest, sequence))) {
                break;
            }
        }
        const auto now = Clock::now();
        if (busy_.load() != 0) {
            quietSince = now;
        }
        if (now - quietSince >= afterIdle || now - start >= whileBusy) {
            break;
        }
        relax();
        // Now and then the core goes to any other thread that is ready to run
        // on it, so that watching costs little when the machine is busy.
        if (++spins % yieldEvery == 0) {
            std::this_thread::yield();
        }
    }
    state_[index].watching.store(false);
    watching_.fetch_sub(1);
    return claimed;
}

void WorkerPool::work(std::size_t index) {
    std::unique_lock held(mutex_, std::defer_lock);
    bool ranTask = false;
    for (;;) {
        std::size_t sequence = 0;
        bool claimed = ranTask && watchForTask(index, sequence);
        lock(held);
        // A claimed task is in the queue; otherwise claim the oldest here, or
        // leave when the pool stops and every queued task has a worker.
        taskAvailable_.wait(held, [&] { return claimed || (claimed = claimOldest(sequence)) || stopping_.load(); });
        if (!claimed) {
            return;
        }
        noteOwner(sequence, index);
        Slot& slot = queue_[sequence - front_];
        std::function<void()> task = std::move(slot.task);
        slot.taken = true;
        while (!queue_.empty() && queue_.front().taken) {
            queue_.pop_front();
            ++front_;
        }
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
        ranTask = true;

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
