#include "signal/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace phonalis {
namespace {

TEST(WorkerPool, DefaultThreadCountIsHardwareConcurrencyOrOne) {
    const unsigned hw = std::thread::hardware_concurrency();
    WorkerPool pool;
    EXPECT_EQ(pool.threadCount(), hw == 0 ? 1u : hw);
}

TEST(WorkerPool, ZeroThreadsMeansOne) {
    WorkerPool pool(0);
    EXPECT_EQ(pool.threadCount(), 1u);
    int runs = 0;
    pool.submit([&runs] { ++runs; });
    pool.wait();
    EXPECT_EQ(runs, 1);
}

TEST(WorkerPool, WaitWithNothingSubmittedReturns) {
    WorkerPool pool(3);
    pool.wait();
    pool.waitQuietly();
    pool.wait();
}

TEST(WorkerPool, OneWorkerStartsTasksInSubmissionOrder) {
    WorkerPool pool(1);
    std::vector<int> order;  // touched by the one worker only, read after wait()
    for (int i = 0; i < 200; ++i) {
        pool.submit([&order, i] { order.push_back(i); });
    }
    pool.wait();
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(order[i], i);
    }
}

// wait() returns only after every task ran, and their plain writes are
// visible to the caller without further synchronisation.
TEST(WorkerPool, WaitCoversEveryTaskOfTheBatch) {
    WorkerPool pool(4);
    std::vector<long> slots(1000, 0);
    for (int round = 1; round <= 3; ++round) {
        for (std::size_t i = 0; i < slots.size(); ++i) {
            pool.submit([&slots, i, round] { slots[i] += round; });
        }
        pool.wait();
    }
    for (long v : slots) {
        EXPECT_EQ(v, 6);
    }
}

// Submits n tasks that each wait for all n to have started; they can only all
// finish if n workers run them at once. Returns how many saw all n start.
int tasksThatMetAll(WorkerPool& pool, int n) {
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    std::atomic<int> metAll{0};
    for (int i = 0; i < n; ++i) {
        pool.submit([&] {
            std::unique_lock lock(m);
            ++started;
            cv.notify_all();
            if (cv.wait_for(lock, std::chrono::seconds(30), [&] { return started == n; })) {
                ++metAll;
            }
        });
    }
    pool.wait();
    return metAll.load();
}

TEST(WorkerPool, WorkersRunTasksConcurrently) {
    constexpr int n = 4;
    WorkerPool pool(n);
    EXPECT_EQ(tasksThatMetAll(pool, n), n);
}

// Batches of changing sizes, some arriving while idle workers still watch for
// work and some after they have gone to sleep: no task may be left in the
// queue without a worker (the test would hang), and each runs exactly once.
TEST(WorkerPool, NoTaskIsStrandedBetweenWatchingAndSleeping) {
    WorkerPool pool(6);
    std::vector<int> runs(40, 0);
    for (int round = 0; round < 400; ++round) {
        const int tasks = 1 + (round * 7) % 9;
        for (int t = 0; t < tasks; ++t) {
            pool.submit([&runs, t, round] {
                ++runs[static_cast<std::size_t>(t)];
                if ((round + t) % 5 == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
            });
        }
        pool.wait();
        if (round % 13 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3));  // every watcher gives up
        }
    }
    long total = 0;
    for (int r : runs) {
        total += r;
    }
    long expected = 0;
    for (int round = 0; round < 400; ++round) {
        expected += 1 + (round * 7) % 9;
    }
    EXPECT_EQ(total, expected);
}

TEST(WorkerPool, DestructionFinishesQueuedTasks) {
    std::atomic<int> runs{0};
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    {
        WorkerPool pool(1);
        pool.submit([opened] { opened.wait(); });
        for (int i = 0; i < 50; ++i) {
            pool.submit([&runs] { ++runs; });
        }
        gate.set_value();
    }  // no wait(): the destructor must still run the 50 queued tasks
    EXPECT_EQ(runs.load(), 50);
}

TEST(WorkerPool, ExceptionInTaskReachesWaitAndPoolKeepsWorking) {
    WorkerPool pool(1);
    int after = 0;
    pool.submit([] { throw std::bad_alloc(); });
    pool.submit([&after] { ++after; });  // same batch: still runs
    EXPECT_THROW(pool.wait(), std::bad_alloc);
    EXPECT_EQ(after, 1);

    // The single worker survived, and the exception was reported once only.
    pool.submit([&after] { ++after; });
    EXPECT_NO_THROW(pool.wait());
    EXPECT_EQ(after, 2);
}

TEST(WorkerPool, FirstExceptionOfABatchWins) {
    WorkerPool pool(1);
    pool.submit([] { throw std::length_error("first"); });
    pool.submit([] { throw std::bad_alloc(); });
    try {
        pool.wait();
        FAIL() << "wait() did not rethrow";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "first");
    }
    EXPECT_NO_THROW(pool.wait());
}

TEST(WorkerPool, WaitQuietlyDropsTheCapturedException) {
    WorkerPool pool(2);
    pool.submit([] { throw std::bad_alloc(); });
    pool.waitQuietly();
    pool.submit([] {});
    EXPECT_NO_THROW(pool.wait());
}

TEST(WorkerPool, ManyThrowingTasksLeaveEveryWorkerAlive) {
    constexpr int n = 4;
    WorkerPool pool(n);
    for (int i = 0; i < 100; ++i) {
        pool.submit([] { throw std::runtime_error("task"); });
    }
    EXPECT_THROW(pool.wait(), std::runtime_error);

    // All n workers must still take part.
    EXPECT_EQ(tasksThatMetAll(pool, n), n);
}

// A task's captures are released before wait() returns, so nothing of a
// batch outlives it on a worker.
TEST(WorkerPool, TaskCapturesAreReleasedBeforeWaitReturns) {
    WorkerPool pool(2);
    auto token = std::make_shared<int>(7);
    std::weak_ptr<int> watch = token;
    pool.submit([held = std::move(token)] { (void)*held; });
    pool.wait();
    EXPECT_TRUE(watch.expired());
}

TEST(WorkerPool, DestroyedRightAfterCreation) {
    for (int i = 0; i < 20; ++i) {
        std::optional<WorkerPool> pool;
        pool.emplace(3);
        pool.reset();
    }
}

}  // namespace
}  // namespace phonalis
