#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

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

double bufferLoudness(const Impl& impl, std::uint64_t frames) {
    if (frames > impl.audioDataFrames) {
        windowTooLarge();
    }
    return energyToLoudness(impl.energyInInterval(frames));
}

void checkChannel(unsigned channel, std::int32_t channels) {
    if (channel >= static_cast<unsigned>(channels)) {
        throw std::out_of_range("Invalid channel index");
    }
}

double maxOver(const std::vector<double>& values) noexcept {
    double m = values[0];
    for (std::size_t c = 1; c < values.size(); ++c) {
        m = std::max(m, values[c]);
    }
    return m;
}

}  // namespace

double Meter::loudnessMomentary() const { return bufferLoudness(*impl, 4 * impl->samplesIn100ms); }

double Meter::loudnessShortterm() const { return bufferLoudness(*impl, 30 * impl->samplesIn100ms); }

double Meter::loudnessWindow(std::uint64_t ms) const {
    const auto rate = static_cast<std::uint64_t>(sampleRate);
    if (ms != 0 && rate > std::numeric_limits<std::uint64_t>::max() / ms) {
        windowTooLarge();
    }
    return bufferLoudness(*impl, ms * rate / 1000);
}

double Meter::loudnessGlobal() const {
    const CountAndSum all = impl->calculator->blockCountAndSum();
    if (all.count == 0) {
        return minusInfinity;
    }
    const double relativeGate = (all.sum / static_cast<double>(all.count)) * relativeGateFactor;
    const CountAndSum gated = impl->calculator->loudness(relativeGate);
    if (gated.count == 0) {
        return minusInfinity;
    }
    return 10.0 * std::log10(gated.sum / static_cast<double>(gated.count)) - 0.691;
}

double Meter::relativeThreshold() const {
    const CountAndSum all = impl->calculator->blockCountAndSum();
    if (all.count == 0) {
        return -70.0;
    }
    return 10.0 * std::log10((all.sum / static_cast<double>(all.count)) * relativeGateFactor) - 0.691;
}

double Meter::loudnessGlobalUngated() const {
    const CountAndSum all = impl->calculator->blockCountAndSum();
    if (all.count == 0) {
        return minusInfinity;
    }
    return 10.0 * std::log10(all.sum / static_cast<double>(all.count)) - 0.691;
}

double Meter::loudnessGlobalMedian() const {
    const double median = impl->calculator->ungatedMedianLoudness();
    if (median == minusInfinity) {
        return minusInfinity;
    }
    return energyToLoudness(impl->calculator->medianLoudness(median * relativeGateFactor));
}

double Meter::loudnessGlobalMedianAfterGate() const {
    const CountAndSum all = impl->calculator->blockCountAndSum();
    if (all.count == 0) {
        return minusInfinity;
    }
    const double relativeGate = (all.sum / static_cast<double>(all.count)) * relativeGateFactor;
    return energyToLoudness(impl->calculator->medianLoudness(relativeGate));
}

double Meter::loudnessGlobalMedianUngated() const {
    return energyToLoudness(impl->calculator->ungatedMedianLoudness());
}

double Meter::loudnessRange() const {
    if (hasMode(mode, Mode::Histogram)) {
        const auto& calculator = static_cast<const HistogramCalculator&>(*impl->calculator);
        return HistogramCalculator::loudnessRangeMultiple({&calculator});
    }
    const auto& calculator = static_cast<const BlockListCalculator&>(*impl->calculator);
    return BlockListCalculator::loudnessRangeMultiple({&calculator});
}

double Meter::samplePeak(unsigned channel) const {
    checkChannel(channel, channels);
    return impl->samplePeaks[channel];
}

double Meter::lastSamplePeak(unsigned channel) const {
    checkChannel(channel, channels);
    return impl->lastSamplePeaks[channel];
}

double Meter::truePeak(unsigned channel) const {
    checkChannel(channel, channels);
    return std::max(impl->samplePeaks[channel], impl->truePeaks[channel]);
}

double Meter::lastTruePeak(unsigned channel) const {
    checkChannel(channel, channels);
    if (impl->interpolator) {
        return std::max(impl->lastSamplePeaks[channel], impl->interpolator->peak(channel));
    }
    return impl->lastSamplePeaks[channel];
}

double Meter::samplePeak() const { return maxOver(impl->samplePeaks); }

double Meter::lastSamplePeak() const { return maxOver(impl->lastSamplePeaks); }

double Meter::truePeak() const { return std::max(samplePeak(), maxOver(impl->truePeaks)); }

double Meter::lastTruePeak() const {
    if (impl->interpolator) {
        return std::max(lastSamplePeak(), impl->interpolator->peak());
    }
    return lastSamplePeak();
}

}  // namespace phonalis::detail
