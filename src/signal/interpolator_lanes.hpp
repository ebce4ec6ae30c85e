#pragma once

// The true-peak sums with phases or channels in the lanes of a vector of
// floats, for the translation units that compile them for one instruction set
// each. Everything here has internal linkage, so no copy built for one
// instruction set can stand in for another at link time.
//
// Within a call the history of each channel is mirrored in a ring of vectors,
// one per ring position, holding the sample in every lane that multiplies it;
// the products and their sums are those of the plain loop, lane by lane (up
// to the sign of a zero sum, which the magnitudes drop).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "signal/frame_access.hpp"
#include "signal/interpolator_simd.hpp"

namespace phonalis::detail {
namespace {

template <typename T, std::size_t N>
struct LanesOf {
    typedef T type __attribute__((vector_size(N * sizeof(T))));
};
template <std::size_t N>
using FloatLanes = typename LanesOf<float, N>::type;
template <std::size_t N>
using FloatLaneBits = typename LanesOf<std::uint32_t, N>::type;

// A sample in single precision, as the plain path converts it.
template <typename T>
inline float toFloat(T x) noexcept {
    if constexpr (std::is_same_v<T, float>) {
        return x;
    } else if constexpr (std::is_same_v<T, double>) {
        return static_cast<float>(x);
    } else {
        return static_cast<float>(static_cast<double>(x) * frame::scaleOf<T>);
    }
}

template <std::size_t N>
inline FloatLanes<N> magnitudes(FloatLanes<N> v) noexcept {
    return reinterpret_cast<FloatLanes<N>>(reinterpret_cast<FloatLaneBits<N>>(v) & 0x7fffffffu);
}

// The n products x[k] * q[k] added to total in groups of four, from k = first.
template <std::size_t N>
[[gnu::always_inline]] inline FloatLanes<N> accumulate(const FloatLanes<N>* x, const FloatLanes<N>* q, std::size_t n,
                                                       FloatLanes<N> total, std::size_t first = 0) noexcept {
    std::size_t k = first;
    for (; k + 4 <= n; k += 4) {
        total += (x[k] * q[k] + x[k + 1] * q[k + 1]) + (x[k + 2] * q[k + 2] + x[k + 3] * q[k + 3]);
    }
    for (; k < n; ++k) {
        total += x[k] * q[k];
    }
    return total;
}

// The same for a run of at least one product that starts the sum. The plain
// loop adds the first group (or product) to +0, which can only turn a zero
// result of -0 into +0; the sums end in magnitudes, so starting with the
// first group itself gives the same peaks.
template <std::size_t N>
[[gnu::always_inline]] inline FloatLanes<N> accumulateFirst(const FloatLanes<N>* x, const FloatLanes<N>* q,
                                                            std::size_t n) noexcept {
    if (n >= 4) {
        return accumulate<N>(x, q, n, (x[0] * q[0] + x[1] * q[1]) + (x[2] * q[2] + x[3] * q[3]), 4);
    }
    return accumulate<N>(x, q, n, x[0] * q[0], 1);
}

// Both runs of one phase sum: ring positions 0..i, ending with the newest
// sample, against the coefficients from L - 1 - i; then positions i+1..L-1.
template <std::size_t N>
[[gnu::always_inline]] inline FloatLanes<N> phaseSum(const FloatLanes<N>* ring, const FloatLanes<N>* q, std::size_t length,
                              std::size_t i) noexcept {
    const std::size_t newer = i + 1;
    const std::size_t older = length - newer;
    const FloatLanes<N> sum = accumulateFirst<N>(ring, q + older, newer);
    return accumulate<N>(ring + newer, q, older, sum);
}

// The same with the ring length L and position I known at compile time, so
// that both runs unroll completely.
template <std::size_t N, std::size_t L, std::size_t I>
[[gnu::always_inline]] inline FloatLanes<N> phaseSumAt(const FloatLanes<N>* ring, const FloatLanes<N>* q) noexcept {
    constexpr std::size_t newer = I + 1;
    constexpr std::size_t older = L - newer;
    const FloatLanes<N> sum = accumulateFirst<N>(ring, q + older, newer);
    return accumulate<N>(ring + newer, q, older, sum);
}

// Runs `frames` frames from ring position i of a ring of `length`, one at a
// time through single(position, frame). When `unrolled` (the ring then has L
// positions), whole turns of the ring run as straight code instead, through
// whole(position, frame) with the position as a compile-time constant.
// Returns the position after the last frame.
template <std::size_t L, typename Whole, typename Single>
[[gnu::always_inline]] inline std::size_t runRing(bool unrolled, std::size_t length, std::size_t i,
                                                  std::uint64_t frames, Whole&& whole, Single&& single) noexcept {
    std::uint64_t j = 0;
    auto next = [&] {
        single(i, j);
        ++j;
        i = i + 1 == length ? 0 : i + 1;
    };
    if (unrolled) {
        while (j < frames && i != 0) {
            next();
        }
        for (; j + L <= frames; j += L) {
            [&]<std::size_t... Is>(std::index_sequence<Is...>) __attribute__((always_inline)) {
                (whole(std::integral_constant<std::size_t, Is>{}, j + Is), ...);
            }(std::make_index_sequence<L>{});
        }
    }
    while (j < frames) {
        next();
    }
    return i;
}

// C channels with the (up to four) phases of each in four lanes.
template <typename T, std::size_t C>
void phasesInLanes(const Interpolator& ip, const InterpolatorChannels<T>& ch, std::uint64_t frames) noexcept {
    constexpr std::size_t N = 4 * C;
    using V = FloatLanes<N>;
    const std::size_t length = ch.state[0]->history.size();
    V q[maxLaneHistory];
    V ring[maxLaneHistory];
    for (std::size_t k = 0; k < length; ++k) {
        for (std::size_t c = 0; c < C; ++c) {
            for (std::size_t p = 0; p < 4; ++p) {
                q[k][4 * c + p] = ip.phaseLanes[k * 4 + p];
                ring[k][4 * c + p] = ch.state[c]->history[k];
            }
        }
    }
    V peaks{};
    // The frame at ring position i, mirrored into the lanes that multiply it.
    auto frame = [&](std::size_t i, std::uint64_t j) __attribute__((always_inline)) {
        float v[C];
        for (std::size_t c = 0; c < C; ++c) {
            v[c] = toFloat(ch.in[c][j * ch.stride]);
        }
        ring[i] = [&]<std::size_t... Ls>(std::index_sequence<Ls...>) __attribute__((always_inline)) {
            return V{v[Ls / 4]...};
        }(std::make_index_sequence<N>{});
    };
    std::size_t i = ch.state[0]->writeIndex;
    auto single = [&](std::size_t position, std::uint64_t j) {
        frame(position, j);
        const V m = magnitudes<N>(phaseSum<N>(ring, q, length, position));
        peaks = m > peaks ? m : peaks;
    };
    i = runRing<12>(
        length == 12, length, i, frames,
        [&](auto position, std::uint64_t j) __attribute__((always_inline)) {
            frame(position, j);
            const V m = magnitudes<N>(phaseSumAt<N, 12, position>(ring, q));
            peaks = m > peaks ? m : peaks;
        },
        single);
    // The channels' own rings are written once per call, not per sample: rings
    // of neighbouring channels share cache lines, and per-channel tasks on
    // different threads would otherwise fight over them.
    for (std::size_t k = 0; k < length; ++k) {
        for (std::size_t c = 0; c < C; ++c) {
            ch.state[c]->history[k] = ring[k][4 * c];
        }
    }
    for (std::size_t c = 0; c < C; ++c) {
        float peak = 0.0f;
        for (std::size_t p = 0; p < 4; ++p) {
            peak = peaks[4 * c + p] > peak ? peaks[4 * c + p] : peak;
        }
        ch.state[c]->writeIndex = i;
        ch.state[c]->lastPeak = peak;
    }
}

// Up to W channels, one per lane, every phase in turn. Lanes from ch.count on
// only pad the vector: they read channel 0's input and are stored nowhere.
template <typename T, std::size_t W>
void channelsInLanes(const Interpolator& ip, const InterpolatorChannels<T>& ch, std::uint64_t frames) noexcept {
    using V = FloatLanes<W>;
    const std::size_t length = ch.state[0]->history.size();
    const std::size_t phases = ip.phaseFilters.size();
    V q[maxLaneCoefficients];
    V ring[maxLaneHistory];
    for (std::size_t p = 0; p < phases; ++p) {
        for (std::size_t k = 0; k < length; ++k) {
            for (std::size_t l = 0; l < W; ++l) {
                q[p * length + k][l] = ip.phaseFilters[p][k];
            }
        }
    }
    const T* in[W];
    for (std::size_t l = 0; l < W; ++l) {
        in[l] = ch.in[l < ch.count ? l : 0];
    }
    for (std::size_t k = 0; k < length; ++k) {
        for (std::size_t l = 0; l < W; ++l) {
            ring[k][l] = l < ch.count ? ch.state[l]->history[k] : 0.0f;
        }
    }
    V peaks{};
    // The frame at ring position i, one channel per lane.
    auto frame = [&](std::size_t i, std::uint64_t j) __attribute__((always_inline)) {
        float v[W];
        for (std::size_t l = 0; l < W; ++l) {
            v[l] = toFloat(in[l][j * ch.stride]);
        }
        std::memcpy(&ring[i], v, sizeof v);
    };
    std::size_t i = ch.state[0]->writeIndex;
    auto single = [&](std::size_t position, std::uint64_t j) {
        frame(position, j);
        for (std::size_t p = 0; p < phases; ++p) {
            const V m = magnitudes<W>(phaseSum<W>(ring, q + p * length, length, position));
            peaks = m > peaks ? m : peaks;
        }
    };
    i = runRing<24>(
        length == 24 && phases == 1, length, i, frames,
        [&](auto position, std::uint64_t j) __attribute__((always_inline)) {
            frame(position, j);
            const V m = magnitudes<W>(phaseSumAt<W, 24, position>(ring, q));
            peaks = m > peaks ? m : peaks;
        },
        single);
    for (std::size_t k = 0; k < length; ++k) {
        for (std::size_t l = 0; l < ch.count; ++l) {
            ch.state[l]->history[k] = ring[k][l];
        }
    }
    for (std::size_t l = 0; l < ch.count; ++l) {
        ch.state[l]->writeIndex = i;
        ch.state[l]->lastPeak = peaks[l];
    }
}

}  // namespace
}  // namespace phonalis::detail
