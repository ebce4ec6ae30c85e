/*
 * Forwards the steps of a meter's ingestion, one call at a time, to the record behind the Meter.
 * The object holds a reference to that record and no state of its own, so several feeds on one
 * meter act on the same rings, peaks and flags. Rings are installed before the loudness step and
 * taken back with releaseRings.
 */
#include "meter/meter_feed.hpp"

#include <utility>

#include "meter/impl.hpp"

namespace phonalis::detail {

Meter MeterFeed::withoutRings(ChannelCount channels, SampleRate sampleRate, Mode mode) {
    return MeterInternals::withoutRings(channels, sampleRate, mode);
}

RingSet MeterFeed::newRings(std::uint32_t channels, std::uint64_t frames) { return Impl::zeroRings(channels, frames); }

std::uint64_t MeterFeed::ringFrames(std::uint64_t sampleRate, std::uint64_t windowMs, std::uint64_t samplesIn100ms,
                                    Mode mode) noexcept {
    return detail::ringFrames(sampleRate, windowMs, samplesIn100ms, mode);
}

MeterFeed::MeterFeed(Meter& meter) noexcept : record_(MeterInternals::impl(meter)) {}

void MeterFeed::installRings(RingSet&& rings, std::uint64_t frames, std::uint64_t windowMs) noexcept {
    // changeParameters sizes its new rings from maxWindowMs, so the window length has to be
    // recorded together with the rings.
    record_.maxWindowMs = windowMs;
    record_.installRings(std::move(rings), frames);
}

RingSet MeterFeed::releaseRings() noexcept {
    // Moving a RingSet takes its storage but leaves its channel and frame counts behind, so the
    // record's own releaseRings follows the move.
    RingSet rings = std::move(record_.audioData);
    record_.releaseRings();
    return rings;
}

void MeterFeed::watchSamples() noexcept { record_.watchSamples = true; }

bool MeterFeed::watchesSamples() const noexcept { return record_.watchSamples; }

bool MeterFeed::sawNonFinite() const noexcept { return record_.sawNonFinite; }

void MeterFeed::setLastPeaksUnread(bool unread) noexcept { record_.lastPeaksUnread = unread; }

bool MeterFeed::truePeaks() const noexcept { return record_.interpolator.has_value(); }

void MeterFeed::samplePeaks(FrameData data, std::uint64_t frames, bool watch) {
    record_.findSamplePeaks(data, frames, watch);
}

void MeterFeed::loudness(FrameData data, std::uint64_t frames) { record_.addFramesLoudness(data, frames); }

void MeterFeed::boundedTruePeaks(FrameData piece, std::uint64_t n, bool last) {
    // The record's flag has the opposite sense: `last` true is passed on as false.
    record_.addAllTruePeaks(piece, n, !last);
}

}  // namespace phonalis::detail
