#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "meter/ring_set.hpp"
#include "phonalis/calculator.hpp"
#include "phonalis/interpolator.hpp"
#include "phonalis/k_filter.hpp"
#include "phonalis/meter.hpp"
#include "phonalis/types.hpp"
#include "signal/worker_pool.hpp"

namespace phonalis::detail {

// Every meter has 1 to 64 channels (ChannelCount holds the bounds), so arrays
// of this length hold a value per channel for any meter.
inline constexpr std::size_t maxMeterChannels = maxChannelCount;

// The record of one meter: every piece of measurement state. Members are
// destroyed in reverse order, so the worker pool, declared last, stops and
// joins its threads before anything its tasks use goes away.
struct Impl {
    RingSet audioData;                           // per-channel rings of squared K-weighted samples
    std::uint64_t audioDataFrames = 0;           // ring length in frames
    std::uint64_t audioDataIndex = 0;            // next ring position to write
    // False until audioDataIndex first wraps: positions from audioDataIndex on
    // were never written, and read as silence whatever they hold (rings
    // handed on from a finished measurement are not zeroed again).
    bool ringsFilled = false;
    std::uint64_t subBlockIndex = 0;             // where the next 100 ms sub-block starts
    std::deque<double> subBlockEnergies;         // the latest (at most 30) weighted sub-block sums
    std::vector<Channel> channelMap;
    std::vector<double> channelWeights;
    std::uint64_t samplesIn100ms;
    std::uint64_t framesToNextBlock;  // frames still to filter before the next block step
    KFilter kFilter;
    std::vector<double> samplePeaks;
    std::vector<double> lastSamplePeaks;
    std::vector<double> truePeaks;
    std::uint64_t maxWindowMs;
    std::optional<Interpolator> interpolator;
    std::unique_ptr<BS1770Calculator> calculator;
    Mode mode;
    // Set by a caller that reads none of the last call's peaks before its next
    // call (a programme measurement, between the pieces of one of its calls):
    // the true-peak step may then leave out what cannot raise the running
    // true peaks, not only what cannot raise the call's own.
    bool lastPeaksUnread = false;
    // Set by a caller that must know of NaN and infinite samples in any
    // channel, measured or not (a programme measurement): the sample-peak pass
    // then looks for them as well and sets sawNonFinite.
    bool watchSamples = false;
    bool sawNonFinite = false;
    std::optional<WorkerPool> threadPool;
    // The rings were given up for good (releaseRings): the queries that read
    // them and ingestion refuse to run until installRings gives new ones.
    bool ringsReleased = false;

    // Without `rings` the record starts with none (released, as after
    // releaseRings), for a caller that installs its own.
    Impl(std::uint32_t channels, std::uint64_t sampleRate, Mode mode, bool rings = true);

    // Construction and reconfiguration (src/meter).
    void initInterpolator(std::uint32_t channels, std::uint64_t sampleRate);
    // Zeroed rings of `frames` frames for `channels` channels, built apart
    // from the record so that a failed allocation leaves it untouched.
    static RingSet zeroRings(std::uint32_t channels, std::uint64_t frames);
    // Installs rings from zeroRings and starts the block steps afresh;
    // nothing here can fail.
    void installRings(RingSet&& rings, std::uint64_t frames) noexcept;
    // Frees the rings, keeping everything else (parameters, roles, filter
    // states, peaks, calculator): what a finished programme keeps.
    void releaseRings() noexcept;
    // Throws std::logic_error "<operation>: ..." once the rings were released.
    void requireRings(const char* operation) const;

    // Channel roles and weights (src/meter/channel_map.cpp).
    void initChannelMap(std::uint64_t channels);
    void recalcChannelWeights();

    // Filtering and sample peaks, one instantiation per layout
    // (src/meter/filtering.hpp). Given `sums`, for a run of whole sub-blocks
    // from subBlockIndex on, filter may also store each sub-block's sum per
    // measured channel (sums[s * measured + k]); it says whether it did.
    // The squares of the first `unstored` frames may be left out of the rings
    // when the caller overwrites those positions before anything reads them.
    template <typename Src>
    bool filter(Src src, std::uint64_t first, std::uint64_t frames, double* sums = nullptr,
                std::uint64_t unstored = 0);
    template <typename Src>
    void findSamplePeaks(Src src, std::uint64_t frames, bool watch);
    // `watch` looks for NaN and infinite samples too (see watchSamples).
    void findSamplePeaks(FrameData src, std::uint64_t frames, bool watch);
    void findSamplePeaks(FrameData src, std::uint64_t frames) { findSamplePeaks(src, frames, watchSamples); }

    // Block energies (src/meter/block_energies.cpp). `sums`, when given,
    // holds the sub-blocks' sums as filter stored them.
    void calcSubBlocks(const double* sums = nullptr);
    void addIntegrationBlock();
    void addShorttermBlock();
    double energyInInterval(std::uint64_t frames) const;

    // The loudness step of ingestion (src/meter/ingestion.cpp).
    void addFramesLoudness(FrameData src, std::uint64_t frames);
    // The bound of each channel's true-peak step, once the call's sample peaks
    // are in: the call's sample peak, which lastTruePeak compares the step's
    // peak with (and which truePeak does too, through samplePeaks), or with
    // lastPeaksUnread the running sample and true peak. Interpolated values
    // that provably stay within it change neither query and may be left out.
    double truePeakBound(std::size_t channel) const noexcept { return truePeakBound(channel, lastPeaksUnread); }
    double truePeakBound(std::size_t channel, bool peaksUnread) const noexcept;
    // The true-peak step of every channel in one pass (so that channels can
    // share vector lanes; each channel's values are those of the per-channel
    // step), leaving out what stays within truePeakBound(c, peaksUnread).
    void addAllTruePeaks(FrameData src, std::uint64_t frames, bool peaksUnread);
    // The true-peak step for one channel, leaving out what stays within `bound`.
    void addTruePeaks(FrameData src, std::uint64_t frames, std::uint64_t channel, double bound);
};

// Length of the rings, in frames, for a window of `maxWindowMs`: whole
// sub-blocks, never fewer than the 4 that the first block step filters in one
// run (with Mode::Momentary) nor the 30 that the short-term window reads (for
// windows of 3 s and more), which matters only at the lowest sample rates.
std::uint64_t ringFrames(std::uint64_t sampleRate, std::uint64_t maxWindowMs, std::uint64_t samplesIn100ms,
                         Mode mode) noexcept;

// The true-peak interpolator for a rate: 49 taps with factor 4 below 96 kHz,
// factor 2 below 192 kHz, none from 192 kHz on.
std::optional<Interpolator> makeInterpolator(std::uint32_t channels, std::uint64_t sampleRate);

// Access to a meter's record for the meter's own files (src/meter), the
// measurement state (which copies its calculator) and the tests; the
// programme measurement reads and feeds a meter through RingView
// (ring_view.hpp) and MeterFeed (meter_feed.hpp) instead.
struct MeterInternals {
    // A meter whose record has no rings yet (see Impl::installRings).
    static Meter withoutRings(ChannelCount channels, SampleRate sampleRate, Mode mode) {
        return Meter(channels, sampleRate, mode, std::make_unique<Impl>(static_cast<std::uint32_t>(channels.value()),
                                                                        static_cast<std::uint64_t>(sampleRate.value()),
                                                                        mode, false));
    }
    static Impl& impl(Meter& m) noexcept { return *m.impl; }
    static const Impl& impl(const Meter& m) noexcept { return *m.impl; }
    static bool hasImpl(const Meter& m) noexcept { return m.impl != nullptr; }
};

}  // namespace phonalis::detail
