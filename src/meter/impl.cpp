/*
 * Builds a meter's measurement record and manages the two parts that depend on the sample rate:
 * the audio rings and the true-peak interpolator. The constructor settles the window length from
 * the mode, sizes the rings from it and installs them, or starts in the released state. Rings are
 * built apart and then moved in, and ringsReleased decides whether requireRings lets an operation
 * proceed.
 */
#include "meter/impl.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "phonalis/block_list_calculator.hpp"
#include "phonalis/histogram_calculator.hpp"
#include "signal/interpolator_designs.hpp"

namespace phonalis::detail {

std::uint64_t ringFrames(std::uint64_t sampleRate, std::uint64_t maxWindowMs, std::uint64_t samplesIn100ms,
                         Mode mode) noexcept {
    std::uint64_t frames = sampleRate * maxWindowMs / 1000;
    // At 11025 Hz a sub-block is 1103 frames, so a 3000 ms window of 33075 frames is 1088 past a
    // multiple and grows by 15 to 33090, exactly 30 sub-blocks. Ingestion wraps its indices only
    // on equality with the ring length, so a partial sub-block would break the wrap.
    if (frames % samplesIn100ms != 0) {
        frames += samplesIn100ms - frames % samplesIn100ms;
    }
    if (hasMode(mode, Mode::Momentary)) {
        frames = std::max(frames, 4 * samplesIn100ms);
    }
    if (maxWindowMs >= 3000) {
        frames = std::max(frames, 30 * samplesIn100ms);
    }
    return frames;
}

Impl::Impl(std::uint32_t channels, std::uint64_t sampleRate, Mode mode, bool rings)
    : samplesIn100ms((sampleRate + 5) / 10),
      framesToNextBlock(4 * samplesIn100ms),
      kFilter(static_cast<double>(sampleRate), channels),
      samplePeaks(channels, 0.0),
      lastSamplePeaks(channels, 0.0),
      truePeaks(channels, 0.0),
      maxWindowMs(0),
      mode(mode) {
    initChannelMap(channels);
    if (hasMode(mode, Mode::Histogram)) {
        calculator = std::make_unique<HistogramCalculator>();
    } else {
        calculator = std::make_unique<BlockListCalculator>();
    }
    // This must precede ringFrames, which reads maxWindowMs. With neither mode the window stays 0
    // and the rings have no frames.
    if (hasMode(mode, Mode::Shortterm)) {
        maxWindowMs = 3000;
    } else if (hasMode(mode, Mode::Momentary)) {
        maxWindowMs = 400;
    }
    if (rings) {
        const std::uint64_t frames = ringFrames(sampleRate, maxWindowMs, samplesIn100ms, mode);
        installRings(zeroRings(channels, frames), frames);
    } else {
        installRings(RingSet(channels, 0), 0);
        ringsReleased = true;
    }
    if (hasMode(mode, Mode::TruePeak)) {
        initInterpolator(channels, sampleRate);
    }
}

RingSet Impl::zeroRings(std::uint32_t channels, std::uint64_t frames) { return RingSet(channels, frames); }

// The write position and sub-block start return to 0 together, and the countdown to the full 400
// ms of a first block. `frames` must be the length the rings were built with, since ingestion
// wraps by audioDataFrames.
void Impl::installRings(RingSet&& rings, std::uint64_t frames) noexcept {
    audioData = std::move(rings);
    audioDataFrames = frames;
    audioDataIndex = 0;
    ringsFilled = false;
    subBlockIndex = 0;
    framesToNextBlock = 4 * samplesIn100ms;
    ringsReleased = false;
}

void Impl::releaseRings() noexcept {
    installRings(RingSet(audioData.size(), 0), 0);
    // Set after installRings, which clears the flag.
    ringsReleased = true;
}

void Impl::requireRings(const char* operation) const {
    if (ringsReleased) {
        throw std::logic_error(std::string(operation) +
                               ": the meter's audio rings were released when its programme measurement was finished");
    }
}

std::optional<Interpolator> makeInterpolator(std::uint32_t channels, std::uint64_t sampleRate) {
    std::optional<Interpolator> interpolator;
    if (sampleRate < twiceFromRate) {
        interpolator.emplace(fourTimesDesign.taps, fourTimesDesign.factor, channels);
    } else if (sampleRate < noInterpolatorFromRate) {
        interpolator.emplace(twiceDesign.taps, twiceDesign.factor, channels);
    }
    // Empty from noInterpolatorFromRate on, and addFrames then skips the true-peak step.
    return interpolator;
}

void Impl::initInterpolator(std::uint32_t channels, std::uint64_t sampleRate) {
    interpolator.reset();  // a failed construction leaves it empty
    interpolator = makeInterpolator(channels, sampleRate);
}

}  // namespace phonalis::detail
