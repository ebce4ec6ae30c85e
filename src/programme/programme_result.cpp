/*
 * Gathers the figures of a programme into one ProgrammeResult without changing the state. Gated
 * loudness, range and peaks come from the meter, while the window maxima are energy sums, divided
 * by the window length and then turned into loudness. Those maxima may also read the meter's
 * rings, so that a slice not yet complete counts too.
 */
#include <cmath>
#include <limits>

#include "phonalis/energy.hpp"
#include "phonalis/programme.hpp"
#include "programme/programme_state.hpp"
#include "programme/range_bounds.hpp"
#include "programme/ring_energies.hpp"

namespace phonalis {

namespace {

// NaN, unlike 0, cannot pass for the peak of a silent signal.
constexpr double notMeasured = std::numeric_limits<double>::quiet_NaN();

}  // namespace

const std::array<ProgrammeField, programmeFieldCount>& programmeFields() noexcept { return programmeFieldTable; }

namespace detail {

ProgrammeResult ProgrammeState::measure() const {
    ProgrammeResult r;
    r.integratedLufs = meter.loudnessGlobal();
    r.loudnessRangeLu = meter.loudnessRange();
    const LoudnessRangeBounds bounds = rangeBounds({&meter}, options.histogram);
    r.rangeLowLufs = bounds.low;
    r.rangeHighLufs = bounds.high;
    const RingEnergies rings(meter);
    r.maxMomentaryLufs =
        energyToLoudness(maxima.maxMomentarySum(rings) / static_cast<double>(maxima.momentaryFrames()));
    // The divisor stays the full 3 s even when the window reaches back before the start: at 48000
    // Hz, 1 s of constant energy e sums to 48000 e over 144000 frames, a mean of e / 3.
    r.maxShorttermLufs =
        energyToLoudness(maxima.maxShorttermSum(rings) / static_cast<double>(maxima.shorttermFrames()));
    r.samplePeak = meter.samplePeak();
    r.truePeak = options.truePeak ? meter.truePeak() : notMeasured;
    r.samplePeakDbfs = amplitudeToDb(r.samplePeak);
    r.truePeakDbtp = amplitudeToDb(r.truePeak);
    r.frames = maxima.frames();
    r.channels = channels;
    r.sampleRate = sampleRate;
    r.durationS = static_cast<double>(r.frames) / static_cast<double>(sampleRate);
    r.relativeGateLufs = meter.relativeThreshold();
    r.tooShort = tooShortToGate(r.frames, sampleRate);
    r.channelPeaks.reserve(static_cast<std::size_t>(channels));
    for (unsigned c = 0; c < static_cast<unsigned>(channels); ++c) {
        ChannelPeak p;
        p.samplePeak = meter.samplePeak(c);
        p.truePeak = options.truePeak ? meter.truePeak(c) : notMeasured;
        p.samplePeakDbfs = amplitudeToDb(p.samplePeak);
        p.truePeakDbtp = amplitudeToDb(p.truePeak);
        r.channelPeaks.push_back(p);
    }
    if (curves) {
        r.curves = curves->curves();
    }
    return r;
}

}  // namespace detail

}  // namespace phonalis
