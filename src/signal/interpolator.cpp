/*
 * Finds the largest magnitude a signal reaches between its samples, by evaluating a windowed sinc
 * at the in-between points. The constructor splits the filter into phases and gives each channel a
 * ring of past samples, so a signal may arrive in blocks of any size. Processing continues each
 * ring where the previous call left it, with vector kernels where they fit and the plain loop
 * otherwise. A call replaces the peak of each channel it covers, so a caller that wants a running
 * maximum must read the peaks after each call and keep the larger.
 */
#include "phonalis/interpolator.hpp"

#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "signal/frame_access.hpp"
#include "signal/interpolator_simd.hpp"
#include "signal/signal_path.hpp"

namespace phonalis {

namespace {

constexpr double pi = 3.141592653589793;
constexpr double twoPi = 6.283185307179586;

// Below this distance from the filter's centre the sinc is taken as 1.
constexpr double sincCentre = 1e-06;

// Adds the n products x[k] * q[k] to total: groups of four as
// (first + second) + (third + fourth), the one to three left over one at a time.
inline float accumulateRun(const float* x, const float* q, std::size_t n, float total) noexcept {
    // The grouping is part of the result, since float addition is not associative: the vector
    // kernels add in the same order to reach the same peaks. With n = 6, one group of four is
    // added, then products 4 and 5 singly.
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        total += (x[k] * q[k] + x[k + 1] * q[k + 1]) + (x[k + 2] * q[k + 2] + x[k + 3] * q[k + 3]);
    }
    for (; k < n; ++k) {
        total += x[k] * q[k];
    }
    return total;
}

// The plain path: one phase after another.
template <typename Src>
float processPhases(const std::vector<std::vector<float>>& phaseFilters, Src src, std::size_t channels,
                    std::size_t channel, std::uint64_t frames, float* ring, std::size_t length,
                    std::size_t& i) noexcept {
    float peak = 0.0f;
    for (std::uint64_t j = 0; j < frames; ++j) {
        // The new sample overwrites the oldest one, so the ring must be updated before any phase
        // is summed.
        ring[i] = frame::singlePrecision(frame::sampleAt(src, channels, channel, j));
        // Run one: ring positions 0..i, ending with the newest sample; run two:
        // positions i+1..length-1, starting with the oldest.
        const std::size_t newer = i + 1;
        // With length 12 and i = 3, newer is 4 and older is 8: ring[0..3] meets q[8..11], then
        // ring[4..11] meets q[0..7]. The newest sample thus always takes the last coefficient, and
        // nothing has to be shifted.
        const std::size_t older = length - newer;
        for (const std::vector<float>& phase : phaseFilters) {
            const float* q = phase.data();
            float sum = accumulateRun(ring, q + older, newer, 0.0f);
            sum = accumulateRun(ring + newer, q, older, sum);
            const float magnitude = std::fabs(sum);
            peak = magnitude > peak ? magnitude : peak;
        }
        i = newer == length ? 0 : newer;
    }
    return peak;
}

}  // namespace

Interpolator::Interpolator(std::uint32_t taps, std::uint32_t factor, std::uint32_t channels) {
    if (factor == 0) {
        throw std::invalid_argument("Interpolator factor must be at least 1");
    }
    // Zero is tested first because taps - 1 would wrap around. The second test keeps the history
    // at least one sample long and h above zero for the division in the window.
    if (taps == 0 || taps - 1 < factor) {
        throw std::invalid_argument("Interpolator needs at least factor + 1 taps");
    }
    if (channels == 0) {
        throw std::invalid_argument("Interpolator needs at least one channel");
    }

    const double h = static_cast<double>(taps - 1);
    const double f = static_cast<double>(factor);
    phaseFilters.resize(factor - 1);
    // Taps run downwards so that each phase stores its highest tap first, where the oldest sample
    // is multiplied. For 49 taps at factor 4, phase 1 receives taps 45, 41, .., 1.
    for (std::uint32_t tap = taps; tap-- > 0;) {
        const std::uint32_t phase = tap % factor;
        // With 49 taps at factor 4 or 2, phase 0 is zero except for a 1 at the centre tap 24, so
        // it would only return the input samples delayed. Factor 1 leaves no phases, and the peak
        // stays 0.
        if (phase == 0) {
            continue;
        }
        const double g = static_cast<double>(tap);
        const double c = g - 0.5 * h;
        double sinc = 1.0;
        // Avoids 0 / 0 at the centre tap. One tap away at factor 4, arg is pi / 4 in magnitude and
        // the sinc about 0.9003.
        if (std::fabs(c) > sincCentre) {
            const double arg = (c * pi) / f;
            sinc = std::sin(arg) / arg;
        }
        // A Hann window: 0 at the first and last tap, 1 at the centre.
        const double window = 0.5 * (1.0 - std::cos((g * twoPi) / h));
        phaseFilters[phase - 1].push_back(static_cast<float>(window * sinc));
    }

    const std::size_t historyLength = (taps - 1) / factor;
    channelStates.resize(channels);
    for (ChannelState& s : channelStates) {
        // Zeros make the first frames sound as if silence came before them.
        s.history.assign(historyLength, 0.0f);
    }
}

// Touches the state of this one channel only, so different channels can be processed on different
// threads at once.
template <typename Src>
void Interpolator::process(Src src, std::uint64_t frames, std::uint64_t channel) noexcept {
    processChannels(src, frames, channel, 1);
}

// Channels whose rings stand at the same position share vectors: on AVX2 two
// channels' phases per register, or up to eight channels of a single-phase
// filter; on SSE2 one channel's phases, or up to four channels.
template <typename Src>
void Interpolator::processChannels(Src src, std::uint64_t frames, std::uint64_t first,
                                   std::uint64_t count) noexcept {
    using T = frame::SampleType<Src>;
    if (frames == 0) {
        // Nothing is read (the source may be null); the latest peaks are none.
        for (std::uint64_t c = first; c < first + count; ++c) {
            // History and write position stay as they are, so the next call continues the signal
            // unbroken.
            channelStates[c].lastPeak = 0.0f;
        }
        return;
    }
    const std::size_t channels = channelStates.size();
    const std::size_t length = channelStates.front().history.size();
    const detail::SignalPath path = detail::signalPath();
    // Factors 3 to 5: the (two to four) phases of a channel share the four
    // lanes of a vector; other factors put channels in the lanes.
    const bool byPhases = phaseFilters.size() >= 2 && phaseFilters.size() <= 4;
    // The kernels copy history and coefficients into arrays of fixed size, so a larger filter has
    // to take the plain path.
    const bool fits = length <= detail::maxLaneHistory && phaseFilters.size() * length <= detail::maxLaneCoefficients;
    if (path == detail::SignalPath::Plain || !fits) {
        for (std::uint64_t c = first; c < first + count; ++c) {
            ChannelState& s = channelStates[c];
            std::size_t i = s.writeIndex;
            s.lastPeak = processPhases(phaseFilters, src, channels, c, frames, s.history.data(), length, i);
            s.writeIndex = i;
        }
        return;
    }
    const bool avx2 = path == detail::SignalPath::Avx2;
    const std::size_t width = byPhases ? (avx2 ? 2 : 1) : (avx2 ? 8 : 4);
    std::uint64_t c = first;
    while (c < first + count) {
        detail::InterpolatorChannels<T> group;
        // The stride counts all channels of the interpolator, not just the count requested,
        // because interleaved frames hold every channel.
        group.stride = frame::isPlanar<Src> ? 1 : channels;
        const std::uint64_t index = channelStates[c].writeIndex;
        // A kernel uses one ring position for its whole group, so a channel standing elsewhere
        // starts a new group. The first channel always matches itself, so the outer loop advances.
        // Seven channels in step at factor 2 on SSE2 form groups of four and three.
        while (c < first + count && group.count < width && channelStates[c].writeIndex == index) {
            if constexpr (frame::isPlanar<Src>) {
                group.in[group.count] = src[c];
            } else {
                group.in[group.count] = src + c;
            }
            group.state[group.count] = &channelStates[c];
            ++group.count;
            ++c;
        }
        if (byPhases) {
            if (avx2) {
                detail::interpolatePhasesAvx2(*this, group, frames);
            } else {
                detail::interpolatePhasesSse2(*this, group, frames);
            }
        } else if (avx2) {
            detail::interpolateChannelsAvx2(*this, group, frames);
        } else {
            detail::interpolateChannelsSse2(*this, group, frames);
        }
    }
}

// Covers the latest call only; the index is not checked against the channel count.
double Interpolator::peak(unsigned channel) const noexcept {
    return static_cast<double>(channelStates[channel].lastPeak);
}

double Interpolator::peak() const noexcept {
    // The constructor refuses zero channels, so a first element exists.
    float largest = channelStates.front().lastPeak;
    for (const ChannelState& s : channelStates) {
        if (s.lastPeak > largest) {
            largest = s.lastPeak;
        }
    }
    return static_cast<double>(largest);
}

// The template bodies are visible only here, so callers link against these instantiations: four
// sample types, each interleaved or planar. A new sample type needs entries in both lists and in
// the vector kernels.
template void Interpolator::process(const float*, std::uint64_t, std::uint64_t) noexcept;
template void Interpolator::process(const float* const*, std::uint64_t, std::uint64_t) noexcept;
template void Interpolator::process(const double*, std::uint64_t, std::uint64_t) noexcept;
template void Interpolator::process(const double* const*, std::uint64_t, std::uint64_t) noexcept;
template void Interpolator::process(const short*, std::uint64_t, std::uint64_t) noexcept;
template void Interpolator::process(const short* const*, std::uint64_t, std::uint64_t) noexcept;
template void Interpolator::process(const int*, std::uint64_t, std::uint64_t) noexcept;
template void Interpolator::process(const int* const*, std::uint64_t, std::uint64_t) noexcept;

template void Interpolator::processChannels(const float*, std::uint64_t, std::uint64_t, std::uint64_t) noexcept;
template void Interpolator::processChannels(const float* const*, std::uint64_t, std::uint64_t, std::uint64_t) noexcept;
template void Interpolator::processChannels(const double*, std::uint64_t, std::uint64_t, std::uint64_t) noexcept;
template void Interpolator::processChannels(const double* const*, std::uint64_t, std::uint64_t, std::uint64_t) noexcept;
template void Interpolator::processChannels(const short*, std::uint64_t, std::uint64_t, std::uint64_t) noexcept;
template void Interpolator::processChannels(const short* const*, std::uint64_t, std::uint64_t, std::uint64_t) noexcept;
template void Interpolator::processChannels(const int*, std::uint64_t, std::uint64_t, std::uint64_t) noexcept;
template void Interpolator::processChannels(const int* const*, std::uint64_t, std::uint64_t, std::uint64_t) noexcept;

}  // namespace phonalis
