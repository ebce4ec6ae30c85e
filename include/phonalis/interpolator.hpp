#pragma once

#include <cstdint>
#include <vector>

#include "phonalis/export.hpp"

namespace phonalis {

// True-peak estimation after ITU-R BS.1770: a Hann-windowed sinc low-pass split
// into `factor` polyphase filters. Phases 1..factor-1 are evaluated for every
// input sample in single precision; phase 0 (the input itself) is left to the
// sample peak. Remembers per channel the largest interpolated magnitude of the
// most recent process call.
class PHONALIS_API Interpolator {
public:
    struct ChannelState {
        std::vector<float> history;   // ring of the most recent inputs
        std::uint64_t writeIndex = 0; // where the next input goes
        float lastPeak = 0.0f;        // largest magnitude of the latest call
    };

    // Throws std::invalid_argument for a factor of 0, taps - 1 below the factor
    // or no channels: each would leave nothing to interpolate or index.
    Interpolator(std::uint32_t taps, std::uint32_t factor, std::uint32_t channels);

    // Runs `frames` samples of channel `channel` through the interpolator. Src is
    // one of the eight FrameData alternatives; interleaved sources are read with
    // a stride of the interpolator's channel count.
    template <typename Src>
    void process(Src src, std::uint64_t frames, std::uint64_t channel) noexcept;

    // Runs channels first .. first + count - 1 through the interpolator, as
    // `count` process calls in turn would, but with channels whose rings stand
    // at the same position advancing together where the CPU allows.
    template <typename Src>
    void processChannels(Src src, std::uint64_t frames, std::uint64_t first, std::uint64_t count) noexcept;

    // As processChannels, but frames whose interpolated magnitudes provably
    // stay at or below their channel's bound (bounds[c - first]) may be left
    // out: the rings end exactly as after processChannels, and a channel's
    // latest peak is the same wherever it exceeds the bound and otherwise at
    // most the bound, so the larger of it and the bound is the same either
    // way. A bound that is NaN or below 2^-100 leaves nothing out of its
    // channel, and neither does the plain signal path.
    template <typename Src>
    void processChannelsAbove(Src src, std::uint64_t frames, std::uint64_t first, std::uint64_t count,
                              const double* bounds) noexcept;

    double peak(unsigned channel) const noexcept;
    double peak() const noexcept;

    std::vector<std::vector<float>> phaseFilters;  // phases 1..factor-1
    std::vector<ChannelState> channelStates;
};

}  // namespace phonalis
