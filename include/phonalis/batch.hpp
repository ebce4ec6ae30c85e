#pragma once

// Many programmes measured on a pool of threads, their results handed back in
// input order as they are done: files (measureFiles), arrays in memory
// (measureArrays) or any item a caller measures itself (runBatch). Every front end runs
// its batches here, so that they share the pool, the order, the stop and the
// memory a worker keeps.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "phonalis/export.hpp"
#include "phonalis/file_measurement.hpp"
#include "phonalis/meter_state.hpp"
#include "phonalis/programme.hpp"

namespace phonalis {

// How far a batch is: its items, those done (in any order) and those handed
// out (in input order).
struct PHONALIS_API BatchProgress {
    std::size_t items = 0;
    std::size_t done = 0;
    std::size_t handedOut = 0;
};

// How a batch runs.
struct PHONALIS_API BatchOptions {
    // Threads measuring at once; 0 for one per hardware thread. Never more
    // than there are items. The calling thread does not measure: it waits,
    // hands out the results and calls `poll`.
    unsigned workers = 0;
    // Once true (a signal handler may set it), the batch stops: no further
    // item is measured, and the items being measured see the batch's own stop
    // flag within about `pollInterval` (a file stops at its next block, or
    // within about 100 ms while its stream sends nothing). Every item is
    // still handed out, in order: those that were done with their results,
    // the others as stopped.
    const std::atomic<bool>* stop = nullptr;
    // Called on the calling thread while it waits, about every
    // `pollInterval`, and after the results it hands out: to show progress,
    // or to notice an interruption. May throw: the batch then stops, its
    // threads are joined, and the exception reaches the caller; no further
    // result is handed out.
    std::function<void(const BatchProgress&)> poll;
    std::chrono::milliseconds pollInterval{50};
};

// The threads measuring a batch, for the batch's own use: which worker runs
// an item (0 to workers - 1), the stop flag that the batch sets once it
// stops (an item that sees it should end as soon as it can), and the
// worker's own ProgrammeRecycler, which its items' programmes take their
// memory from and hand it back to (FileMeasurementHooks::recycler), so that
// a worker measuring programme after programme of one layout and rate
// allocates that memory once.
struct PHONALIS_API BatchWorker {
    unsigned index = 0;
    const std::atomic<bool>* stop = nullptr;
    ProgrammeRecycler* recycler = nullptr;
};

namespace detail {

// The pool behind runBatch: work(i, worker) for every item i on the workers
// (also once the batch stops, so that every item comes out), then ready(i)
// on the calling thread in input order, as soon as work(i) and the work of
// every item before it have returned. `work` must not throw (an exception
// from it ends the process); `ready` and the poll may.
PHONALIS_API void runBatchOfItems(std::size_t count, const BatchOptions& options,
                                  const std::function<void(std::size_t, const BatchWorker&)>& work,
                                  const std::function<void(std::size_t)>& ready);

}  // namespace detail

// Measures `count` items: measure(i, worker) on the pool's threads returns
// item i's result (a Result, which it builds whatever happens: it must not
// throw), and deliver(i, std::move(result)) receives each on the calling
// thread, in input order, as soon as it and every item before it are done.
// A result is kept only between the two calls, so a batch holds the results
// of at most the items running and those waiting for an earlier one.
template <typename Result, typename Measure, typename Deliver>
void runBatch(std::size_t count, const BatchOptions& options, Measure&& measure, Deliver&& deliver) {
    std::mutex mutex;
    std::map<std::size_t, Result> done;
    detail::runBatchOfItems(
        count, options,
        [&](std::size_t i, const BatchWorker& worker) {
            Result result = measure(i, worker);
            const std::lock_guard lock(mutex);
            done.emplace(i, std::move(result));
        },
        [&](std::size_t i) {
            std::optional<Result> result;
            {
                const std::lock_guard lock(mutex);
                auto node = done.extract(i);
                result.emplace(std::move(node.mapped()));
            }
            deliver(i, std::move(*result));
        });
}

// What the files of a batch share.
struct PHONALIS_API FileBatchOptions {
    ProgrammeOptions programme;
    // The reader and tracks; the stop flag is the batch's.
    ReaderOptions reader{ReaderChoice::Auto, {}, nullptr};
    // Decode each file on a thread of its own beside its worker, a few blocks
    // ahead (FileMeasurementHooks::decodeAhead). The figures are the same.
    bool decodeAhead = false;
    // The hooks of file `index` (called on its worker before the file is
    // opened): to follow it, refuse it once it is open, or see its blocks.
    // Their stop flag and decodeAhead are the batch's.
    std::function<FileMeasurementHooks(std::size_t index)> hooks;
};

// One file of a batch: measured, or why not.
struct PHONALIS_API FileOutcome {
    std::optional<FileMeasurement> measurement;
    // What measureAudioFile threw (AudioFileError, TruncatedAudioError,
    // NonFiniteSampleError, std::invalid_argument, std::bad_alloc, ...), or
    // MeasurementStopped for a file the batch's stop cut short or never
    // started. Null when measured.
    std::exception_ptr error;

    bool stopped() const;
};

// Measures every file as measureAudioFile does, on the pool, and hands each
// outcome to `deliver` on the calling thread in input order.
PHONALIS_API void measureFiles(const std::vector<std::string>& paths, const FileBatchOptions& files,
                               const BatchOptions& batch,
                               const std::function<void(std::size_t index, FileOutcome&& outcome)>& deliver);

// One programme held in memory: `frames` frames of `channels` channels in any
// of the meter's sample layouts, borrowed for the measurement (the caller
// keeps them alive and unchanged until it returns).
struct PHONALIS_API ArrayProgramme {
    FrameData samples;
    std::uint64_t frames = 0;
    int channels = 1;
    long sampleRate = 48000;
    ProgrammeOptions options;
};

// One array measured: its figures and what an album of it needs
// (MeterState::fromProgramme), or why not.
struct PHONALIS_API ArrayOutcome {
    std::optional<ProgrammeResult> result;
    std::optional<MeterState> state;
    // What measureArray threw (std::invalid_argument, std::bad_alloc, ...),
    // or MeasurementStopped for an array the batch's stop kept from
    // starting. Null when measured.
    std::exception_ptr error;
};

// Measures one array as a programme, its rings and buffers taken from and
// given back to `recycler`. A NaN or infinite sample is an error, also in a
// channel that is not measured, whose peaks it would falsify: throws
// std::invalid_argument "samples contain NaN or infinity at frame N" with the
// first such frame. Throws std::invalid_argument as ProgrammeMeter does for
// a rate or roles that do not fit.
PHONALIS_API ArrayOutcome measureArray(const ArrayProgramme& array, ProgrammeRecycler& recycler);

// Measures every array as measureArray does, on the pool (each worker hands
// one array's memory on to its next through its BatchWorker::recycler), and
// hands each outcome to `deliver` on the calling thread in input order. An
// array is measured in one piece: the stop keeps arrays from starting, not
// one that runs from finishing.
PHONALIS_API void measureArrays(const std::vector<ArrayProgramme>& arrays, const BatchOptions& batch,
                                const std::function<void(std::size_t index, ArrayOutcome&& outcome)>& deliver);

}  // namespace phonalis
