#include <cmath>
#include <limits>

#include "phonalis/energy.hpp"
#include "phonalis/programme.hpp"
#include "programme/programme_state.hpp"
#include "programme/range_bounds.hpp"
#include "programme/ring_energies.hpp"

namespace phonalis {

namespace {

constexpr double notMeasured = std::numeric_limits<double>::quiet_NaN();

// 20 log10 of an amplitude; 0 gives minus infinity, NaN stays NaN.
double decibels(double amplitude) {
    if (std::isnan(amplitude)) {
        return amplitude;
    }
    return amplitude > 0.0 ? 20.0 * std::log10(amplitude) : -std::numeric_limits<double>::infinity();
}

}  // namespace

const std::array<ProgrammeField, 10>& programmeFields() noexcept {
    static const std::array<ProgrammeField, 10> fields = {{
        {"integrated_lufs", "LUFS", &ProgrammeResult::integratedLufs},
        {"loudness_range_lu", "LU", &ProgrammeResult::loudnessRangeLu},
        {"range_low_lufs", "LUFS", &ProgrammeResult::rangeLowLufs},
        {"range_high_lufs", "LUFS", &ProgrammeResult::rangeHighLufs},
        {"max_momentary_lufs", "LUFS", &ProgrammeResult::maxMomentaryLufs},
        {"max_shortterm_lufs", "LUFS", &ProgrammeResult::maxShorttermLufs},
        {"sample_peak_dbfs", "dBFS", &ProgrammeResult::samplePeakDbfs},
        {"true_peak_dbtp", "dBTP", &ProgrammeResult::truePeakDbtp},
        {"duration_s", "s", &ProgrammeResult::durationS},
        {"relative_gate_lufs", "LUFS", &ProgrammeResult::relativeGateLufs},
    }};
    return fields;
}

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
    r.maxShorttermLufs =
        energyToLoudness(maxima.maxShorttermSum(rings) / static_cast<double>(maxima.shorttermFrames()));
    r.samplePeak = meter.samplePeak();
    r.truePeak = options.truePeak ? meter.truePeak() : notMeasured;
    r.samplePeakDbfs = decibels(r.samplePeak);
    r.truePeakDbtp = decibels(r.truePeak);
    r.frames = maxima.frames();
    r.channels = channels;
    r.sampleRate = sampleRate;
    r.durationS = static_cast<double>(r.frames) / static_cast<double>(sampleRate);
    r.relativeGateLufs = meter.relativeThreshold();
    r.tooShort = r.frames < maxima.momentaryFrames();
    r.channelPeaks.reserve(static_cast<std::size_t>(channels));
    for (unsigned c = 0; c < static_cast<unsigned>(channels); ++c) {
        ChannelPeak p;
        p.samplePeak = meter.samplePeak(c);
        p.truePeak = options.truePeak ? meter.truePeak(c) : notMeasured;
        p.samplePeakDbfs = decibels(p.samplePeak);
        p.truePeakDbtp = decibels(p.truePeak);
        r.channelPeaks.push_back(p);
    }
    if (curves) {
        r.curves = curves->curves();
    }
    return r;
}

}  // namespace detail

}  // namespace phonalis
