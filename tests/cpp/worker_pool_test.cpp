#include "signal/worker_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

#include "meter/impl.hpp"
#include "phonalis/meter.hpp"
#include "support/signals.hpp"

namespace phonalis {
namespace {

TEST(WorkerPool, HardwareThreadsIsHardwareConcurrencyOrOne) {
    const unsigned hw = std::thread::hardware_concurrency();
    EXPECT_EQ(WorkerPool::hardwareThreads(), hw == 0 ? 1u : hw);
}

// Workers at construction and after growTo: min(threads, limit), at least
// one, never fewer than before.
struct SizeCase {
    std::size_t threads, limit, started, growTo, grown;
};

class WorkerPoolSize : public testing::TestWithParam<SizeCase> {};

TEST_P(WorkerPoolSize, IsTheRequestCappedByTheLimit) {
    const SizeCase c = GetParam();
    WorkerPool pool(c.threads, c.limit);
    EXPECT_EQ(pool.threadCount(), c.started);
    pool.growTo(c.growTo);
    EXPECT_EQ(pool.threadCount(), c.grown);
}

INSTANTIATE_TEST_SUITE_P(Table, WorkerPoolSize,
                         testing::Values(SizeCase{0, 0, 1, 0, 1}, SizeCase{0, 5, 1, 3, 3}, SizeCase{2, 8, 2, 5, 5},
                                         SizeCase{2, 8, 2, 20, 8}, SizeCase{10, 4, 4, 10, 4},
                                         SizeCase{6, 8, 6, 2, 6}, SizeCase{3, 3, 3, 9, 3}));

TEST(WorkerPool, WithoutALimitKeepsItsSize) {
    WorkerPool pool(2);
    pool.growTo(6);
    EXPECT_EQ(pool.threadCount(), 2u);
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

// Workers added to a pool whose first worker is still watching after a batch
// take part in the next batch.
TEST(WorkerPool, GrownWorkersRunTasksConcurrently) {
    constexpr int n = 4;
    WorkerPool pool(1, n);
    int runs = 0;
    pool.submit([&runs] { ++runs; });
    pool.wait();
    pool.growTo(n);
    ASSERT_EQ(pool.threadCount(), static_cast<std::size_t>(n));
    EXPECT_EQ(tasksThatMetAll(pool, n), n);
    EXPECT_EQ(runs, 1);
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

// ---------------------------------------------------------------------------
// The pool a meter builds on its first addFramesMT call: one worker per task
// of a call, up to what the machine runs at once.

using detail::Meter;
using detail::MeterInternals;
using test::modeOf;

std::size_t meterWorkers(const Meter& meter) { return MeterInternals::impl(meter).threadPool->threadCount(); }

std::size_t upToTheMachine(std::size_t tasks) { return std::min(tasks, WorkerPool::hardwareThreads()); }

struct MeterPoolCase {
    int channels;
    long rate;
    unsigned modeBits;
    std::size_t tasks;  // per call
};

class MeterPool : public testing::TestWithParam<MeterPoolCase> {};

TEST_P(MeterPool, HasOneWorkerPerTaskOfACall) {
    const MeterPoolCase c = GetParam();
    Meter meter(c.channels, c.rate, modeOf(c.modeBits));
    const auto audio = test::noise(480, c.channels);
    meter.addFramesMT(audio.data(), 480);
    EXPECT_EQ(meterWorkers(meter), upToTheMachine(std::max<std::size_t>(c.tasks, 1)));
}

INSTANTIATE_TEST_SUITE_P(Table, MeterPool,
                         testing::Values(MeterPoolCase{2, 48000, 0x3F, 4}, MeterPoolCase{6, 48000, 0x3F, 8},
                                         MeterPoolCase{1, 48000, 0x05, 1}, MeterPoolCase{2, 48000, 0x30, 3},
                                         MeterPoolCase{2, 192000, 0x3F, 2},  // no interpolator at 192 kHz
                                         MeterPoolCase{2, 48000, 0x00, 0}, MeterPoolCase{64, 48000, 0x7F, 66}));

// Bit equality of every query that the pool's tasks feed.
void expectSameResults(const Meter& single, const Meter& multi) {
    EXPECT_TRUE(test::sameBits(single.loudnessMomentary(), multi.loudnessMomentary()));
    EXPECT_TRUE(test::sameBits(single.loudnessShortterm(), multi.loudnessShortterm()));
    EXPECT_TRUE(test::sameBits(single.loudnessGlobal(), multi.loudnessGlobal()));
    EXPECT_TRUE(test::sameBits(single.loudnessRange(), multi.loudnessRange()));
    for (unsigned ch = 0; ch < static_cast<unsigned>(multi.getChannels()); ++ch) {
        EXPECT_TRUE(test::sameBits(single.samplePeak(ch), multi.samplePeak(ch))) << "channel " << ch;
        EXPECT_TRUE(test::sameBits(single.truePeak(ch), multi.truePeak(ch))) << "channel " << ch;
    }
}

// changeParameters to more tasks per call (more channels, or a rate that
// engages the interpolator): the next call adds workers to the same pool,
// fewer tasks keep them, and the meter measures on as one fed by addFrames.
TEST(MeterPool, GrowsWithTheTasksOfACallAndMeasuresOn) {
    struct Step {
        int channels;
        long rate;
        std::size_t workers;  // before the machine's cap
    };
    const Step steps[] = {{2, 192000, 2}, {2, 48000, 4}, {8, 48000, 10}, {3, 48000, 10}, {12, 44100, 14}};
    Meter single(steps[0].channels, steps[0].rate, modeOf(0x3F));
    Meter multi(steps[0].channels, steps[0].rate, modeOf(0x3F));
    const WorkerPool* pool = nullptr;
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << step.channels << " channels at " << step.rate << " Hz");
        single.changeParameters(step.channels, step.rate);
        multi.changeParameters(step.channels, step.rate);
        const auto frames = static_cast<std::size_t>(step.rate) * 4 / 10;
        const auto audio = test::noise(frames, step.channels, 0.4f, static_cast<unsigned>(step.channels));
        single.addFrames(audio.data(), frames);
        multi.addFramesMT(audio.data(), frames);
        if (pool == nullptr) {
            pool = &*MeterInternals::impl(multi).threadPool;
        }
        EXPECT_EQ(&*MeterInternals::impl(multi).threadPool, pool);
        EXPECT_EQ(meterWorkers(multi), upToTheMachine(step.workers));
        expectSameResults(single, multi);
    }
}

}  // namespace
}  // namespace phonalis
