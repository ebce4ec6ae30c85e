#include "signal/worker_pool.hpp"

#include <utility>

namespace phonalis {

namespace {
std::size_t defaultThreadCount() noexcept {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}
}  // namespace

WorkerPool::WorkerPool() : WorkerPool(defaultThreadCount()) {}

WorkerPool::WorkerPool(std::size_t threads) {
    workers_.reserve(threads == 0 ? 1 : threads);
    try {
        for (std::size_t i = 0; i < (threads == 0 ? 1 : threads); ++i) {
            workers_.emplace_back([this] { work(); });
        }
    } catch (...) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        taskAvailable_.notify_all();
        for (auto& t : workers_) {
            t.join();
        }
        throw;
    }
}

WorkerPool::~WorkerPool() {
    {
        std::unique_lock lock(mutex_);
        allDone_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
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
    }
    taskAvailable_.notify_one();
}

void WorkerPool::waitQuietly() noexcept {
    std::unique_lock lock(mutex_);
    allDone_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void WorkerPool::wait() {
    std::exception_ptr failure;
    {
        std::unique_lock lock(mutex_);
        allDone_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
        failure = std::exchange(failure_, nullptr);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void WorkerPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        taskAvailable_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
            return;  // stopping, and nothing left to run
        }
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        try {
            task();
        } catch (...) {
            lock.lock();
            if (!failure_) {
                failure_ = std::current_exception();
            }
            lock.unlock();
        }
        task = nullptr;
        lock.lock();
        --running_;
        if (queue_.empty() && running_ == 0) {
            allDone_.notify_all();
        }
    }
}

}  // namespace phonalis
