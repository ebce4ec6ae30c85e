#include <cmath>

#include "meter/impl.hpp"
#include "phonalis/meter.hpp"
#include "signal/fp_mode_guard.hpp"
#include "signal/worker_pool.hpp"

namespace phonalis::detail {

// The work of one call is split by kind: one true-peak task per channel, one
// loudness task and one sample-peak task. Their write sets are disjoint, so
// they run without locks; the caller's samples are read in place, which is
// why nothing may leave this function while a submitted task can still run.
void Meter::addFramesMT(FrameData data, unsigned long frames) {
    checkFrames("addFramesMT", data, frames);
    Impl* const record = impl.get();
    const bool truePeaks = record->interpolator && channels > 0;
    const bool loudness = hasMode(mode, Mode::Momentary);
    const bool samplePeaks = hasMode(mode, Mode::SamplePeak);
    // One worker per task of a call, up to what the machine runs at once: more
    // would only sleep. A later call with more tasks (more channels after
    // changeParameters, say) adds the workers it can use.
    const std::size_t tasks = (truePeaks ? static_cast<std::size_t>(channels) : 0) + (loudness ? 1 : 0) +
                              (samplePeaks ? 1 : 0);
    if (!record->threadPool) {
        record->threadPool.emplace(tasks, WorkerPool::hardwareThreads());
    } else {
        record->threadPool->growTo(tasks);
    }
    WorkerPool& pool = *record->threadPool;
    const std::uint64_t count = frames;

    try {
        if (truePeaks) {
            // The call's sample peaks are found beside the true peaks, so only
            // the running peaks from before the call can bound them, and only
            // when the last call's peaks go unread.
            for (std::uint64_t ch = 0; ch < static_cast<std::uint64_t>(channels); ++ch) {
                const double bound = record->lastPeaksUnread ? record->truePeakBound(ch) : std::nan("");
                pool.submit([record, data, count, ch, bound] {
                    FpModeGuard guard;
                    record->addTruePeaks(data, count, ch, bound);
                });
            }
        }
        if (loudness) {
            pool.submit([record, data, count] { record->addFramesLoudness(data, count); });
        }
        if (samplePeaks) {
            pool.submit([record, data, count] { record->findSamplePeaks(data, count); });
        }
    } catch (...) {
        pool.waitQuietly();
        throw;
    }
    pool.wait();
}

}  // namespace phonalis::detail
