#pragma once

// The meter's ingestion one step at a time, for the library's own caller that
// feeds a call in pieces and reads the rings after each (the programme
// measurement): the rings it installs and takes back, the sample-peak,
// loudness and true-peak steps of addFrames apart, and the two settings of
// the record made for such a caller. Each step changes the record exactly as
// the same step of addFrames does.

#include <cstdint>

#include "meter/ring_set.hpp"
#include "phonalis/meter.hpp"
#include "phonalis/types.hpp"

namespace phonalis::detail {

class MeterFeed {
public:
    // A meter without rings yet (installRings gives them); its queries that
    // read the rings throw std::logic_error until then.
    static Meter withoutRings(ChannelCount channels, SampleRate sampleRate, Mode mode);
    // Zeroed rings, made apart from any meter, so that a failed allocation
    // changes none.
    static RingSet newRings(std::uint32_t channels, std::uint64_t frames);
    // The length of a meter's rings for windows of up to `windowMs`
    // (whole sub-blocks, never shorter than its block steps read).
    static std::uint64_t ringFrames(std::uint64_t sampleRate, std::uint64_t windowMs, std::uint64_t samplesIn100ms,
                                    Mode mode) noexcept;

    explicit MeterFeed(Meter& meter) noexcept;

    // Installs `rings` of `frames` frames, which keep windows of up to
    // `windowMs`, and starts the block steps afresh. Rings handed on from a
    // finished measurement need not be zeroed: positions not yet written
    // read as silence.
    void installRings(RingSet&& rings, std::uint64_t frames, std::uint64_t windowMs) noexcept;
    // Takes the rings back, leaving the meter with none (its parameters,
    // roles, filter states, peaks and calculator stay).
    RingSet releaseRings() noexcept;

    // From now on the sample-peak step also looks for NaN and infinite
    // samples in every channel, measured or not.
    void watchSamples() noexcept;
    bool watchesSamples() const noexcept;
    // Whether one was seen.
    bool sawNonFinite() const noexcept;
    // Whether the peaks of the meter's next calls go unread before the call
    // after them (between the pieces of one call through addFramesMT): their
    // true-peak steps may then leave out what cannot raise the running true
    // peaks.
    void setLastPeaksUnread(bool unread) noexcept;

    // Whether the meter measures true peaks at its rate.
    bool truePeaks() const noexcept;
    // The sample-peak step, looking for NaN and infinities with `watch`.
    void samplePeaks(FrameData data, std::uint64_t frames, bool watch);
    // The loudness step: K-weighting into the rings and the block steps.
    void loudness(FrameData data, std::uint64_t frames);
    // The true-peak step of every channel, leaving out what stays within a
    // bound: with `last` the frames' own sample peaks (the sample-peak step
    // of the same frames comes first), which the meter's last-call queries
    // compare the true peaks with; otherwise the running sample and true
    // peaks, for frames whose own peaks nobody reads.
    void boundedTruePeaks(FrameData data, std::uint64_t frames, bool last);

private:
    Impl& record_;
};

}  // namespace phonalis::detail
