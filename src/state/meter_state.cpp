/*
 * Builds a measurement state from a meter or a programme and answers the loudness, peak, duration
 * and block-count queries on it. Both factories copy the plain figures first and then, through
 * copyCalculator(), the contents of the calculator into a new one that the state holds. One of
 * histogram_ and blockList_ is set afterwards, and the queries choose their branch by testing
 * histogram_. A sample rate of 0 means that there is no single rate; the duration and the frames
 * per rate then come from mixedRates_.
 */
#include "phonalis/meter_state.hpp"

#include <cmath>
#include <limits>
#include <span>
#include <memory>
#include <stdexcept>
#include <string>

#include "gating/calculator_access.hpp"
#include "gating/gated_loudness.hpp"
#include "meter/impl.hpp"
#include "phonalis/energy.hpp"
#include "phonalis/programme.hpp"
#include "state/state_access.hpp"

namespace phonalis {

namespace {

constexpr double minusInfinity = -std::numeric_limits<double>::infinity();

using detail::MeterStateAccess;

// A copy of the meter's calculator contents, without its history limits: a
// state keeps what the meter holds now and never drops a block later.
void copyCalculator(MeterState& state, const BS1770Calculator& calculator) {
    if (const auto* h = dynamic_cast<const HistogramCalculator*>(&calculator)) {
        auto copy = std::make_shared<HistogramCalculator>();
        // Filled before it is handed over, because the state holds its calculator as a pointer to
        // const.
        detail::CalculatorAccess::blockHistogram(*copy) = h->blockHistogram();
        detail::CalculatorAccess::shortTermHistogram(*copy) = h->shortTermHistogram();
        MeterStateAccess::setHistogram(state, std::move(copy));
        return;
    }
    // A cast to a reference has no null to return, so a calculator of any third type throws
    // std::bad_cast here.
    const auto& b = dynamic_cast<const BlockListCalculator&>(calculator);
    auto copy = std::make_shared<BlockListCalculator>();
    detail::CalculatorAccess::blocks(*copy) = b.blocks();
    detail::CalculatorAccess::shortTermBlocks(*copy) = b.shortTermBlocks();
    MeterStateAccess::setBlockList(state, std::move(copy));
}

void checkChannel(const char* query, unsigned channel, std::int32_t channels) {
    // With a count of 0 every index is refused, since no unsigned value is below 0.
    if (channel >= static_cast<unsigned>(channels)) {
        throw std::out_of_range(std::string("MeterState::") + query + ": channel " + std::to_string(channel) +
                                " is not below the state's " + std::to_string(channels) +
                                " channels (0 after merging states of different channel counts)");
    }
}

}  // namespace

MeterState MeterState::fromMeter(const Meter& meter, std::uint64_t frames) {
    // Comes first because the calculator copied at the end is reached through the implementation.
    if (!detail::MeterInternals::hasImpl(meter)) {
        throw std::invalid_argument("MeterState::fromMeter: the meter was moved from; assign a meter to it or call reset()");
    }
    MeterState s;
    s.mode_ = meter.getMode();
    s.channels_ = meter.getChannels();
    s.sampleRate_ = meter.getSampleRate();
    s.frames_ = frames;
    s.samplePeak_ = meter.samplePeak();
    s.truePeak_ = meter.truePeak();
    s.samplePeaks_.resize(static_cast<std::size_t>(s.channels_));
    s.truePeaks_.resize(static_cast<std::size_t>(s.channels_));
    for (unsigned c = 0; c < static_cast<unsigned>(s.channels_); ++c) {
        s.samplePeaks_[c] = meter.samplePeak(c);
        s.truePeaks_[c] = meter.truePeak(c);
    }
    copyCalculator(s, *detail::MeterInternals::impl(meter).calculator);
    return s;
}

// The peaks come from the programme's figures, which stay once it is finished
// (its meter then keeps only its calculator). Where true peaks were not
// measured they are the sample peaks, as the meter's own truePeak reads then.
MeterState MeterState::fromProgramme(const ProgrammeMeter& programme) {
    const ProgrammeResult result = programme.result();
    MeterState s;
    s.mode_ = programme.meter().getMode();
    s.channels_ = result.channels;
    s.sampleRate_ = result.sampleRate;
    s.frames_ = result.frames;
    const bool truePeaks = hasMode(s.mode_, Mode::TruePeak);
    s.samplePeak_ = result.samplePeak;
    s.truePeak_ = truePeaks ? result.truePeak : result.samplePeak;
    // The vectors grow with the programme's list, one entry per channel in its order, and the
    // checks in samplePeak() and truePeak() use their size.
    for (const ChannelPeak& p : result.channelPeaks) {
        s.samplePeaks_.push_back(p.samplePeak);
        s.truePeaks_.push_back(truePeaks ? p.truePeak : p.samplePeak);
    }
    copyCalculator(s, *detail::MeterInternals::impl(programme.meter()).calculator);
    return s;
}

const BS1770Calculator& MeterState::calculator() const noexcept {
    if (histogram_) {
        return *histogram_;
    }
    // Relies on a calculator having been set; without a histogram it must be the block list.
    return *blockList_;
}

// The same steps as Meter::loudnessGlobal and Meter::relativeThreshold on the
// same calculator contents.
double MeterState::integrated() const {
    // The gating functions take a span of calculator pointers, so that several can be gated
    // together; a state passes its own as a span of one.
    const BS1770Calculator* calc = &calculator();
    return gatedLoudness(std::span(&calc, 1));
}

double MeterState::relativeThreshold() const {
    const BS1770Calculator* calc = &calculator();
    return relativeGateLoudness(std::span(&calc, 1));
}

double MeterState::loudnessRange() const {
    return loudnessRangeBounds().range;
}

LoudnessRangeBounds MeterState::loudnessRangeBounds() const {
    if (histogram_) {
        return HistogramCalculator::loudnessRangeWithBounds({histogram_.get()});
    }
    return BlockListCalculator::loudnessRangeWithBounds({blockList_.get()});
}

double MeterState::samplePeak(unsigned channel) const {
    // channels_ of 0 refuses every index, even if the vector still held values; otherwise the size
    // of the vector itself is the bound.
    checkChannel("samplePeak", channel, channels_ == 0 ? 0 : static_cast<std::int32_t>(samplePeaks_.size()));
    return samplePeaks_[channel];
}

double MeterState::truePeak(unsigned channel) const {
    checkChannel("truePeak", channel, channels_ == 0 ? 0 : static_cast<std::int32_t>(truePeaks_.size()));
    return truePeaks_[channel];
}

std::vector<MeterState::RateFrames> MeterState::framesPerRate() const {
    if (sampleRate_ != 0) {
        return {RateFrames{sampleRate_, frames_}};
    }
    return mixedRates_;
}

double MeterState::durationSeconds() const noexcept {
    if (sampleRate_ != 0) {
        return static_cast<double>(frames_) / static_cast<double>(sampleRate_);
    }
    // Without a rate or a list of rates the duration is unknown, which NaN tells apart from a
    // state of 0 seconds.
    if (mixedRates_.empty()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    // Each rate's frames are divided by their own rate: 96000 frames at 48000 Hz and 44100 at
    // 44100 Hz give 2 + 1 = 3 seconds.
    double seconds = 0.0;
    for (const RateFrames& r : mixedRates_) {
        seconds += static_cast<double>(r.frames) / static_cast<double>(r.sampleRate);
    }
    return seconds;
}

std::uint64_t MeterState::blockCount() const noexcept {
    if (histogram_) {
        // A histogram keeps only a count per bin, so the number of blocks is the sum over the
        // bins; a block list has one entry per block.
        std::uint64_t n = 0;
        for (const std::uint64_t count : histogram_->blockHistogram()) {
            n += count;
        }
        return n;
    }
    return blockList_->blocks().size();
}

std::uint64_t MeterState::shortTermBlockCount() const noexcept {
    if (histogram_) {
        std::uint64_t n = 0;
        for (const std::uint64_t count : histogram_->shortTermHistogram()) {
            n += count;
        }
        return n;
    }
    return blockList_->shortTermBlocks().size();
}

}  // namespace phonalis
