/*
 * Answers a meter's questions from its record without changing it. Window loudness sums the newest
 * frames of the rings, so it needs Mode::Momentary, installed rings and a window no longer than
 * they are. Integrated loudness, the medians and the range come from the gating calculator's
 * blocks instead and do not ask for the rings. Peaks are read from per-channel arrays and, for the
 * latest call's true peaks, from the interpolator. Where a window or the block list is empty, the
 * loudness is minus infinity and not an error.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "gating/gated_loudness.hpp"
#include "meter/impl.hpp"
#include "phonalis/block_list_calculator.hpp"
#include "phonalis/energy.hpp"
#include "phonalis/histogram_calculator.hpp"

namespace phonalis::detail {

namespace {

constexpr double minusInfinity = -std::numeric_limits<double>::infinity();

[[noreturn]] void windowTooLarge() {
    throw std::domain_error("Requested window larger than currently configured max window");
}

// Shared end of the three window queries. The rings hold only audioDataFrames frames, so a longer
// window would reach past what they keep and throws std::domain_error.
double bufferLoudness(const Impl& impl, std::uint64_t frames) {
    if (frames > impl.audioDataFrames) {
        windowTooLarge();
    }
    return energyToLoudness(impl.energyInInterval(frames));
}

// Channel indices count from 0: with 2 channels, 0 and 1 pass and 2 throws std::out_of_range.
void checkChannel(unsigned channel, std::int32_t channels) {
    if (channel >= static_cast<unsigned>(channels)) {
        throw std::out_of_range("Invalid channel index");
    }
}

// Starts from the first value, so the list must not be empty.
double maxOver(const std::vector<double>& values) noexcept {
    double m = values[0];
    for (std::size_t c = 1; c < values.size(); ++c) {
        m = std::max(m, values[c]);
    }
    return m;
}

[[noreturn]] void notBuiltWith(const char* query, const char* mode) {
    throw std::domain_error(std::string(query) + ": the meter was not built with " + mode);
}

}  // namespace

// Without Mode::Momentary nothing is filtered, so the rings never hold audio.
double Meter::loudnessMomentary() const {
    const Impl& r = record();
    if (!hasMode(mode, Mode::Momentary)) {
        notBuiltWith("loudnessMomentary", "Mode::Momentary");
    }
    r.requireRings("loudnessMomentary");
    // Four sub-blocks of 100 ms make the 400 ms window: at 48000 Hz that is 4 * 4800 = 19200
    // frames.
    return bufferLoudness(r, 4 * r.samplesIn100ms);
}

// Rings of 3 s come with Mode::Shortterm, or from setMaxWindow on a meter
// with Mode::Momentary.
double Meter::loudnessShortterm() const {
    const Impl& r = record();
    r.requireRings("loudnessShortterm");
    // Thirty sub-blocks of 100 ms: at 48000 Hz, 30 * 4800 = 144000 frames.
    const std::uint64_t frames = 30 * r.samplesIn100ms;
    if (!hasMode(mode, Mode::Momentary) || r.audioDataFrames < frames) {
        notBuiltWith("loudnessShortterm", "Mode::Shortterm");
    }
    return bufferLoudness(r, frames);
}

// A window of no frames holds no energy: minus infinity, like silence.
double Meter::loudnessWindow(std::uint64_t ms) const {
    const Impl& r = record();
    if (!hasMode(mode, Mode::Momentary)) {
        notBuiltWith("loudnessWindow", "Mode::Momentary");
    }
    r.requireRings("loudnessWindow");
    const auto rate = static_cast<std::uint64_t>(sampleRate);
    // Dividing the maximum by ms tests whether ms * rate would overflow without computing it. A
    // wrapped product could come out small and pass the length check in bufferLoudness. The ms !=
    // 0 test keeps the division defined.
    if (ms != 0 && rate > std::numeric_limits<std::uint64_t>::max() / ms) {
        windowTooLarge();
    }
    // The division rounds down: 1 ms at 44100 Hz gives 44 frames, and 1 ms at a rate below 1000 Hz
    // gives none.
    const std::uint64_t frames = ms * rate / 1000;
    if (frames == 0) {
        return minusInfinity;
    }
    return bufferLoudness(r, frames);
}

// Tells whether the K-weighting filters still hold finite numbers. A recursive filter feeds its
// state back into itself, so one NaN there would stay in everything it puts out afterwards.
bool Meter::filterStatesFinite() const {
    const Impl& r = record();
    for (std::size_t c = 0; c < r.kFilter.state.size(); ++c) {
        // Unused channels do not count towards the loudness, so their states are passed over.
        if (r.channelMap[c] == Channel::Unused) {
            continue;
        }
        for (const double w : r.kFilter.state[c]) {
            if (!std::isfinite(w)) {
                return false;
            }
        }
    }
    return true;
}

double Meter::loudnessGlobal() const {
    const BS1770Calculator* const calculator = record().calculator.get();
    // A view of one pointer lets a single meter use the same gating code as a list of meters,
    // without building a vector.
    return gatedLoudness(std::span(&calculator, 1));
}

double Meter::relativeThreshold() const {
    const BS1770Calculator* const calculator = record().calculator.get();
    return relativeGateLoudness(std::span(&calculator, 1));
}

// The mean is taken over block energies and converted once at the end; averaging the blocks'
// loudness values would give another result, as the scale is logarithmic.
double Meter::loudnessGlobalUngated() const {
    const Impl& r = record();
    const CountAndSum all = r.calculator->blockCountAndSum();
    if (all.count == 0) {
        return minusInfinity;
    }
    return energyToLoudness(all.sum / static_cast<double>(all.count));
}

// Here the relative gate hangs on the median of the ungated blocks instead of their mean: that
// median times relativeGateFactor is the threshold for a second median.
double Meter::loudnessGlobalMedian() const {
    const Impl& r = record();
    const double median = r.calculator->ungatedMedianLoudness();
    if (median == minusInfinity) {
        return minusInfinity;
    }
    return energyToLoudness(r.calculator->medianLoudness(median * relativeGateFactor));
}

// Differs from loudnessGlobalMedian in the gate alone: the threshold is the mean block energy
// times relativeGateFactor, and the median is then taken above it.
double Meter::loudnessGlobalMedianAfterGate() const {
    const Impl& r = record();
    const CountAndSum all = r.calculator->blockCountAndSum();
    // Without blocks the mean would be 0 / 0.
    if (all.count == 0) {
        return minusInfinity;
    }
    const double relativeGate = (all.sum / static_cast<double>(all.count)) * relativeGateFactor;
    return energyToLoudness(r.calculator->medianLoudness(relativeGate));
}

double Meter::loudnessGlobalMedianUngated() const {
    const Impl& r = record();
    return energyToLoudness(r.calculator->ungatedMedianLoudness());
}

double Meter::loudnessRange() const {
    const Impl& r = record();
    if (hasMode(mode, Mode::Histogram)) {
        // The cast is unchecked and relies on Mode::Histogram going with a HistogramCalculator and
        // its absence with a BlockListCalculator, a pairing that must hold wherever the calculator
        // is made.
        const auto& calculator = static_cast<const HistogramCalculator&>(*r.calculator);
        return HistogramCalculator::loudnessRangeMultiple({&calculator});
    }
    const auto& calculator = static_cast<const BlockListCalculator&>(*r.calculator);
    return BlockListCalculator::loudnessRangeMultiple({&calculator});
}

double Meter::samplePeak(unsigned channel) const {
    const Impl& r = record();
    checkChannel(channel, channels);
    return r.samplePeaks[channel];
}

double Meter::lastSamplePeak(unsigned channel) const {
    const Impl& r = record();
    checkChannel(channel, channels);
    return r.lastSamplePeaks[channel];
}

double Meter::truePeak(unsigned channel) const {
    const Impl& r = record();
    checkChannel(channel, channels);
    // Interpolated values can miss the highest sample itself, so the larger of the two is reported
    // and a true peak never reads below the sample peak.
    return std::max(r.samplePeaks[channel], r.truePeaks[channel]);
}

double Meter::lastTruePeak(unsigned channel) const {
    const Impl& r = record();
    checkChannel(channel, channels);
    // The interpolator keeps the peaks of the latest call. A meter without one answers with the
    // sample peak alone.
    if (r.interpolator) {
        return std::max(r.lastSamplePeaks[channel], r.interpolator->peak(channel));
    }
    return r.lastSamplePeaks[channel];
}

double Meter::samplePeak() const { return maxOver(record().samplePeaks); }

double Meter::lastSamplePeak() const { return maxOver(record().lastSamplePeaks); }

// The maximum over the channels can be taken for each kind of peak separately, since the larger of
// two maxima is the maximum of all.
double Meter::truePeak() const { return std::max(samplePeak(), maxOver(record().truePeaks)); }

double Meter::lastTruePeak() const {
    const Impl& r = record();
    if (r.interpolator) {
        return std::max(lastSamplePeak(), r.interpolator->peak());
    }
    return lastSamplePeak();
}

}  // namespace phonalis::detail
