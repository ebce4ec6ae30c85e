#include "phonalis/interpolator.hpp"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "signal/frame_access.hpp"

namespace phonalis {

namespace {

constexpr double pi = 3.141592653589793;
constexpr double twoPi = 6.283185307179586;

// Below this distance from the filter's centre the sinc is taken as 1.
constexpr double sincCentre = 1e-06;

// Adds the n products x[k] * q[k] to total: groups of four as
// (first + second) + (third + fourth), the one to three left over one at a time.
inline float accumulateRun(const float* x, const float* q, std::size_t n, float total) noexcept {
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        total += (x[k] * q[k] + x[k + 1] * q[k + 1]) + (x[k + 2] * q[k + 2] + x[k + 3] * q[k + 3]);
    }
    for (; k < n; ++k) {
        total += x[k] * q[k];
    }
    return total;
}

// Four phases side by side. Lane-wise IEEE single-precision arithmetic, so every
// lane computes exactly what accumulateRun computes for its phase.
using Lanes = float __attribute__((vector_size(16)));
using LaneBits = std::uint32_t __attribute__((vector_size(16)));
constexpr std::size_t laneCount = 4;

inline Lanes loadLanes(const float* q) noexcept {
    Lanes v;
    std::memcpy(&v, q, sizeof v);
    return v;
}

inline Lanes accumulateLanes(const float* x, const float* q, std::size_t n, Lanes total) noexcept {
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const float* qk = q + k * laneCount;
        total += (x[k] * loadLanes(qk) + x[k + 1] * loadLanes(qk + laneCount)) +
                 (x[k + 2] * loadLanes(qk + 2 * laneCount) + x[k + 3] * loadLanes(qk + 3 * laneCount));
    }
    for (; k < n; ++k) {
        total += x[k] * loadLanes(q + k * laneCount);
    }
    return total;
}

inline Lanes magnitudes(Lanes v) noexcept {
    return reinterpret_cast<Lanes>(reinterpret_cast<LaneBits>(v) & 0x7fffffffu);
}

// The plain path: one phase after another.
template <typename Src>
float processPhases(const std::vector<std::vector<float>>& phaseFilters, Src src, std::size_t channels,
                    std::size_t channel, std::uint64_t frames, float* ring, std::size_t length,
                    std::size_t& i) noexcept {
    float peak = 0.0f;
    for (std::uint64_t j = 0; j < frames; ++j) {
        ring[i] = static_cast<float>(frame::scaled(frame::sampleAt(src, channels, channel, j)));
        // Run one: ring positions 0..i, ending with the newest sample; run two:
        // positions i+1..length-1, starting with the oldest.
        const std::size_t newer = i + 1;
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

// The same sums with up to four phases in the lanes of one vector. The largest
// magnitude that is not NaN does not depend on the order of the comparisons, so
// each lane keeps its own and the lanes are folded at the end.
template <typename Src>
float processLanes(const float* lanes, Src src, std::size_t channels, std::size_t channel, std::uint64_t frames,
                   float* ring, std::size_t length, std::size_t& i) noexcept {
    Lanes peaks{};
    for (std::uint64_t j = 0; j < frames; ++j) {
        ring[i] = static_cast<float>(frame::scaled(frame::sampleAt(src, channels, channel, j)));
        const std::size_t newer = i + 1;
        const std::size_t older = length - newer;
        Lanes sums = accumulateLanes(ring, lanes + older * laneCount, newer, Lanes{});
        sums = accumulateLanes(ring + newer, lanes, older, sums);
        const Lanes m = magnitudes(sums);
        peaks = m > peaks ? m : peaks;
        i = newer == length ? 0 : newer;
    }
    float peak = 0.0f;
    for (std::size_t lane = 0; lane < laneCount; ++lane) {
        peak = peaks[lane] > peak ? peaks[lane] : peak;
    }
    return peak;
}

}  // namespace

Interpolator::Interpolator(std::uint32_t taps, std::uint32_t factor, std::uint32_t channels) {
    if (factor == 0) {
        throw std::invalid_argument("Interpolator factor must be at least 1");
    }
    if (taps == 0 || taps - 1 < factor) {
        throw std::invalid_argument("Interpolator needs at least factor + 1 taps");
    }
    if (channels == 0) {
        throw std::invalid_argument("Interpolator needs at least one channel");
    }

    const double h = static_cast<double>(taps - 1);
    const double f = static_cast<double>(factor);
    phaseFilters.resize(factor - 1);
    for (std::uint32_t tap = taps; tap-- > 0;) {
        const std::uint32_t phase = tap % factor;
        if (phase == 0) {
            continue;
        }
        const double g = static_cast<double>(tap);
        const double c = g - 0.5 * h;
        double sinc = 1.0;
        if (std::fabs(c) > sincCentre) {
            const double arg = (c * pi) / f;
            sinc = std::sin(arg) / arg;
        }
        const double window = 0.5 * (1.0 - std::cos((g * twoPi) / h));
        phaseFilters[phase - 1].push_back(static_cast<float>(window * sinc));
    }

    const std::size_t historyLength = (taps - 1) / factor;
    if (factor >= 3 && factor - 1 <= laneCount) {
        phaseLanes.assign(historyLength * laneCount, 0.0f);
        for (std::size_t p = 0; p < phaseFilters.size(); ++p) {
            for (std::size_t k = 0; k < historyLength; ++k) {
                phaseLanes[k * laneCount + p] = phaseFilters[p][k];
            }
        }
    }
    channelStates.resize(channels);
    for (ChannelState& s : channelStates) {
        s.history.assign(historyLength, 0.0f);
    }
}

template <typename Src>
void Interpolator::process(Src src, std::uint64_t frames, std::uint64_t channel) noexcept {
    ChannelState& s = channelStates[channel];
    const std::size_t channels = channelStates.size();
    const std::size_t length = s.history.size();
    std::size_t i = s.writeIndex;
    const float peak = phaseLanes.empty()
                           ? processPhases(phaseFilters, src, channels, channel, frames, s.history.data(), length, i)
                           : processLanes(phaseLanes.data(), src, channels, channel, frames, s.history.data(), length, i);
    s.writeIndex = i;
    s.lastPeak = peak;
}

double Interpolator::peak(unsigned channel) const noexcept {
    return static_cast<double>(channelStates[channel].lastPeak);
}

double Interpolator::peak() const noexcept {
    float largest = channelStates.front().lastPeak;
    for (const ChannelState& s : channelStates) {
        if (s.lastPeak > largest) {
            largest = s.lastPeak;
        }
    }
    return static_cast<double>(largest);
}

template void Interpolator::process(const float*, std::uint64_t, std::uint64_t) noexcept;
template void Interpolator::process(const float* const*, std::uint64_t, std::uint64_t) noexcept;
template void Interpolator::process(const double*, std::uint64_t, std::uint64_t) noexcept;
template void Interpolator::process(const double* const*, std::uint64_t, std::uint64_t) noexcept;
template void Interpolator::process(const short*, std::uint64_t, std::uint64_t) noexcept;
template void Interpolator::process(const short* const*, std::uint64_t, std::uint64_t) noexcept;
template void Interpolator::process(const int*, std::uint64_t, std::uint64_t) noexcept;
template void Interpolator::process(const int* const*, std::uint64_t, std::uint64_t) noexcept;

}  // namespace phonalis
