/*
 * Changes a meter that is already in use: its channel count, rate, roles, history and window
 * length. Functions that need new storage build it completely first and then move it into the
 * record, so that an exception leaves the old state standing. New rings start out zeroed, which
 * means a change of parameters or window drops the audio held so far. The bool results tell
 * whether anything changed, and an unchanged setting returns early and keeps the rings.
 */
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "meter/impl.hpp"

namespace phonalis::detail {

// The new record is built from channels, rate and mode alone, so roles set with setChannel and a
// window set with setMaxWindow are not carried over.
void Meter::reset() {
    auto fresh = std::make_unique<Impl>(static_cast<std::uint32_t>(channels), static_cast<std::uint64_t>(sampleRate),
                                        mode);
    impl = std::move(fresh);  // the old record, worker pool first, goes only now
}

// Every new array, ring and filter is built before the record is touched, so
// a failed allocation leaves the meter exactly as it was.
bool Meter::changeParameters(ChannelCount channelCount, SampleRate rate) {
    Impl& r = record();
    const auto newChannels = static_cast<std::uint32_t>(channelCount.value());
    const auto newRate = static_cast<std::uint64_t>(rate.value());
    const bool channelsChange = channelCount.value() != channels;
    const bool rateChange = rate.value() != sampleRate;
    if (!channelsChange && !rateChange) {
        return false;
    }
    // Adding 5 before dividing rounds to the nearest frame: 44100 Hz gives 4410, and 11025 Hz
    // gives 11030 / 10 = 1103.
    const std::uint64_t newSamplesIn100ms = rateChange ? (newRate + 5) / 10 : r.samplesIn100ms;

    std::vector<double> samplePeaks;
    std::vector<double> lastSamplePeaks;
    std::vector<double> truePeaks;
    if (channelsChange) {
        samplePeaks.assign(newChannels, 0.0);
        lastSamplePeaks.assign(newChannels, 0.0);
        truePeaks.assign(newChannels, 0.0);
    }
    // Filter and rings depend on both rate and channel count, so either change replaces them and
    // the filters start from rest.
    KFilter kFilter(static_cast<double>(newRate), newChannels);
    // The window length in milliseconds is kept; only the number of frames it takes is worked out
    // anew.
    const std::uint64_t frames = ringFrames(newRate, r.maxWindowMs, newSamplesIn100ms, r.mode);
    auto rings = Impl::zeroRings(newChannels, frames);
    std::optional<Interpolator> interpolator;
    const bool truePeak = hasMode(r.mode, Mode::TruePeak);
    if (truePeak) {
        interpolator = makeInterpolator(newChannels, newRate);
    }
    if (channelsChange) {
        // The last step that can fail: the default roles are computed in place
        // and the old ones put back if that throws.
        std::vector<Channel> oldMap = std::move(r.channelMap);
        // The old lists are moved aside, not copied, so keeping them for the way back needs no
        // allocation that could fail.
        std::vector<double> oldWeights = std::move(r.channelWeights);
        try {
            r.initChannelMap(newChannels);
        } catch (...) {
            r.channelMap = std::move(oldMap);
            r.channelWeights = std::move(oldWeights);
            throw;
        }
        r.samplePeaks = std::move(samplePeaks);
        r.lastSamplePeaks = std::move(lastSamplePeaks);
        r.truePeaks = std::move(truePeaks);
        channels = channelCount.value();
    }
    // A change of rate alone leaves the roles and the running peaks as they are.
    if (rateChange) {
        sampleRate = rate.value();
        r.samplesIn100ms = newSamplesIn100ms;
    }
    r.kFilter = std::move(kFilter);
    r.installRings(std::move(rings), frames);
    if (truePeak) {
        r.interpolator = std::move(interpolator);
    }
    return true;
}

void Meter::setChannel(std::uint32_t channel, Channel role) {
    Impl& r = record();
    if (channel >= static_cast<std::uint32_t>(channels)) {
        throw std::out_of_range("Invalid channel index");
    }
    if (r.channelMap[channel] == role) {
        return;
    }
    r.channelMap[channel] = role;
    // The weights follow from the roles, so they are recalculated whenever a role really changes.
    r.recalcChannelWeights();
}

bool Meter::setMaxHistory(std::uint64_t ms) {
    Impl& r = record();
    // A history shorter than one gating window would be of no use, so the request is raised to
    // 3000 ms with Mode::Range and to 400 ms with Mode::Momentary: asking for 100 ms on a range
    // meter sets 3000.
    if (hasMode(mode, Mode::Range)) {
        ms = std::max<std::uint64_t>(ms, 3000);
    } else if (hasMode(mode, Mode::Momentary)) {
        ms = std::max<std::uint64_t>(ms, 400);
    }
    return r.calculator->setMaxHistory(ms);
}

bool Meter::setMaxWindow(std::uint64_t ms) {
    Impl& r = record();
    // Requests beyond the limit are refused before any frame count is computed from them.
    if (ms > longestWindowMs) {
        throw std::domain_error("Requested window too large");
    }
    if (hasMode(mode, Mode::Shortterm)) {
        ms = std::max<std::uint64_t>(ms, 3000);
    } else if (hasMode(mode, Mode::Momentary)) {
        ms = std::max<std::uint64_t>(ms, 400);
    }
    // Compared after the request was raised: a momentary meter at 400 ms that is asked for 100 ms
    // ends at 400 again, returns false and keeps its audio.
    if (ms == r.maxWindowMs) {
        return false;
    }
    const auto rate = static_cast<std::uint64_t>(sampleRate);
    const std::uint64_t frames = ringFrames(rate, ms, r.samplesIn100ms, r.mode);
    auto rings = Impl::zeroRings(static_cast<std::uint32_t>(channels), frames);
    // The window is recorded only once the rings exist, so a failed allocation leaves the old
    // length and the old rings matching.
    r.maxWindowMs = ms;
    r.installRings(std::move(rings), frames);
    return true;
}

}  // namespace phonalis::detail
