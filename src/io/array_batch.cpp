// Arrays in memory measured as programmes, one or a batch on the pool.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "phonalis/batch.hpp"
#include "phonalis/sample_check.hpp"

namespace phonalis {

// Bad samples surface here as an exception; measureArrays turns it into an outcome's error.
ArrayOutcome measureArray(const ArrayProgramme& array, ProgrammeRecycler& recycler) {
    ProgrammeMeter programme(ChannelCount(array.channels), SampleRate(array.sampleRate), array.options, recycler);
    programme.addFrames(array.samples, array.frames);
    // The programme's sample-peak pass sees NaN and infinity in every
    // channel; only then are the samples searched for the first.
    if (!programme.samplesFinite() || !programme.meter().filterStatesFinite()) {
        const std::uint64_t bad = firstNonFiniteFrame(array.samples, array.frames, array.channels);
        // With 480 frames, 479 still names a bad frame; a value of 480 or more means none was
        // found, as when finite samples overflow the filter states, and measuring goes on.
        if (bad < array.frames) {
            throw std::invalid_argument("samples contain NaN or infinity at frame " + std::to_string(bad));
        }
    }
    ArrayOutcome outcome;
    outcome.result.emplace(programme.finish(recycler));
    // Taken after finish, so the state describes the completed programme.
    outcome.state.emplace(MeterState::fromProgramme(programme));
    return outcome;
}

// A failure stays with its array: NaN in arrays[1] becomes the error of outcome 1 instead of
// escaping the task.
void measureArrays(const std::vector<ArrayProgramme>& arrays, const BatchOptions& batch,
                   const std::function<void(std::size_t index, ArrayOutcome&& outcome)>& deliver) {
    runBatch<ArrayOutcome>(
        arrays.size(), batch,
        [&](std::size_t i, const BatchWorker& worker) {
            ArrayOutcome outcome;
            try {
                // Stopping is tested only before an array starts, so one already under way runs to
                // its end; the caller's flag is optional.
                if (worker.stop->load() || (batch.stop != nullptr && batch.stop->load())) {
                    throw MeasurementStopped();
                }
                outcome = measureArray(arrays[i], *worker.recycler);
            } catch (...) {
                // Resetting first ensures that an outcome with an error carries neither result nor
                // state.
                outcome = ArrayOutcome();
                outcome.error = std::current_exception();
            }
            return outcome;
        },
        [&](std::size_t i, ArrayOutcome&& outcome) { deliver(i, std::move(outcome)); });
}

}  // namespace phonalis
