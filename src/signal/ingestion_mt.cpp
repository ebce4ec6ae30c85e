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
    Impl* const record = impl.get();
    if (!record->threadPool) {
        record->threadPool.emplace();
    }
    WorkerPool& pool = *record->threadPool;
    const std::uint64_t count = frames;

    try {
        if (record->interpolator && channels > 0) {
            for (std::uint64_t ch = 0; ch < static_cast<std::uint64_t>(channels); ++ch) {
                pool.submit([record, data, count, ch] {
                    FpModeGuard guard;
                    record->addTruePeaks(data, count, ch);
                });
            }
        }
        if (hasMode(mode, Mode::Momentary)) {
            pool.submit([record, data, count] { record->addFramesLoudness(data, count); });
        }
        if (hasMode(mode, Mode::SamplePeak)) {
            pool.submit([record, data, count] { record->findSamplePeaks(data, count); });
        }
    } catch (...) {
        pool.waitQuietly();
        throw;
    }
    pool.wait();
}

}  // namespace phonalis::detail
