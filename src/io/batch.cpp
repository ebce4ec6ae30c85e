// The pool that runs a batch: workers take the items in input order, the
// calling thread hands out their results in that order, and every thread is
// joined before the batch returns, however it ends.

#include "phonalis/batch.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <thread>
#include <vector>

namespace phonalis {

namespace detail {

void runBatchOfItems(std::size_t count, const BatchOptions& options,
                     const std::function<void(std::size_t, const BatchWorker&)>& work,
                     const std::function<void(std::size_t)>& ready) {
    if (count == 0) {
        return;
    }
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    const auto workers = static_cast<unsigned>(std::min<std::size_t>(options.workers != 0 ? options.workers : hardware,
                                                                     count));
    std::atomic<bool> stopping{false};
    std::atomic<bool> abandoned{false};  // the caller is gone: no further item is taken
    std::atomic<std::size_t> next{0};
    std::vector<char> done(count, 0);
    std::size_t doneCount = 0;
    std::mutex mutex;
    std::condition_variable changed;

    std::vector<std::thread> threads;
    threads.reserve(workers);
    // Stops the workers and joins them however this function is left.
    struct Joiner {
        std::vector<std::thread>& threads;
        std::atomic<bool>& stopping;
        std::atomic<bool>& abandoned;
        ~Joiner() {
            abandoned = true;
            stopping = true;
            for (std::thread& t : threads) {
                t.join();
            }
        }
    } joiner{threads, stopping, abandoned};
    for (unsigned w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            // Each worker's programmes hand their memory on to the next.
            ProgrammeRecycler recycler;
            const BatchWorker worker{w, &stopping, &recycler};
            for (std::size_t i = next++; i < count && !abandoned.load(); i = next++) {
                work(i, worker);
                {
                    const std::lock_guard lock(mutex);
                    done[i] = 1;
                    ++doneCount;
                }
                changed.notify_one();
            }
        });
    }

    const auto stopRequested = [&] { return options.stop != nullptr && options.stop->load(); };
    std::size_t handed = 0;
    while (handed < count) {
        std::unique_lock lock(mutex);
        // A signal handler cannot wake this thread: its flag is looked at every poll interval.
        changed.wait_for(lock, options.pollInterval, [&] { return done[handed] != 0; });
        while (handed < count && done[handed] != 0) {
            lock.unlock();
            ready(handed);
            ++handed;
            lock.lock();
        }
        const BatchProgress progress{count, doneCount, handed};
        lock.unlock();
        if (stopRequested()) {
            stopping = true;
        }
        if (options.poll) {
            options.poll(progress);
        }
    }
}

}  // namespace detail

bool FileOutcome::stopped() const {
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const MeasurementStopped&) {
        return true;
    } catch (...) {
        return false;
    }
}

void measureFiles(const std::vector<std::string>& paths, const FileBatchOptions& files, const BatchOptions& batch,
                  const std::function<void(std::size_t index, FileOutcome&& outcome)>& deliver) {
    runBatch<FileOutcome>(
        paths.size(), batch,
        [&](std::size_t i, const BatchWorker& worker) {
            FileOutcome outcome;
            try {
                if (worker.stop->load()) {
                    throw MeasurementStopped();
                }
                FileMeasurementHooks hooks = files.hooks ? files.hooks(i) : FileMeasurementHooks{};
                hooks.stop = worker.stop;
                hooks.decodeAhead = files.decodeAhead;
                hooks.reader = files.reader;
                hooks.reader.stop = worker.stop;
                hooks.recycler = worker.recycler;
                outcome.measurement.emplace(measureAudioFile(paths[i], files.programme, hooks));
            } catch (...) {
                outcome.error = std::current_exception();
            }
            // A file the stop cut short may fail in any way (a read cut off
            // ends the file early): it is unfinished, not failed.
            if (worker.stop->load()) {
                outcome.measurement.reset();
                outcome.error = std::make_exception_ptr(MeasurementStopped());
            }
            return outcome;
        },
        [&](std::size_t i, FileOutcome&& outcome) { deliver(i, std::move(outcome)); });
}

}  // namespace phonalis
