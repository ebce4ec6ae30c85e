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
#include "signal/interpolator_designs.hpp"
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
    const std::size_t phases = ip.phaseFilters.size();
    V q[maxLaneHistory];
    V ring[maxLaneHistory];
    // Coefficient k of phase p + 1 in lane p of each channel's four; lanes
    // beyond the phases hold 0.
    for (std::size_t k = 0; k < length; ++k) {
        for (std::size_t c = 0; c < C; ++c) {
            for (std::size_t p = 0; p < 4; ++p) {
                q[k][4 * c + p] = p < phases ? ip.phaseFilters[p][k] : 0.0f;
                ring[k][4 * c + p] = ch.state[c]->history[k];
            }
        }
    }
    V peaks{};
    // The frame at ring position i, mirrored into the lanes that multiply it.
    auto frame = [&](std::size_t i, std::uint64_t j) __attribute__((always_inline)) {
        float v[C];
        for (std::size_t c = 0; c < C; ++c) {
            v[c] = frame::singlePrecision(ch.in[c][j * ch.stride]);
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
    constexpr std::size_t L = fourTimesDesign.history();
    i = runRing<L>(
        length == L, length, i, frames,
        [&](auto position, std::uint64_t j) __attribute__((always_inline)) {
            frame(position, j);
            const V m = magnitudes<N>(phaseSumAt<N, L, position>(ring, q));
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
            v[l] = frame::singlePrecision(in[l][j * ch.stride]);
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
    constexpr std::size_t L = twiceDesign.history();
    i = runRing<L>(
        length == L && phases == 1, length, i, frames,
        [&](auto position, std::uint64_t j) __attribute__((always_inline)) {
            frame(position, j);
            const V m = magnitudes<W>(phaseSumAt<W, L, position>(ring, q));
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

// {first, v[0], .., v[N - 2]}: v moved up one lane.
template <std::size_t N>
[[gnu::always_inline]] inline FloatLanes<N> laneAfter(float first, FloatLanes<N> v) noexcept {
    const FloatLanes<N> f = FloatLanes<N>{} + first;
    if constexpr (N == 4) {
        return __builtin_shufflevector(v, f, 4, 0, 1, 2);
    } else {
        static_assert(N == 8);
        return __builtin_shufflevector(v, f, 8, 0, 1, 2, 3, 4, 5, 6);
    }
}

// Position I of a turn of L frames held as history rows (see turnsInLanes):
// the ring's first run, rows L - 1 .. L - 1 + I, then its second, rows
// I .. L - 2.
template <std::size_t N, std::size_t L, std::size_t I>
[[gnu::always_inline]] inline FloatLanes<N> turnSumAt(const FloatLanes<N>* x, const FloatLanes<N>* q) noexcept {
    const FloatLanes<N> sum = accumulateFirst<N>(x + (L - 1), q + (L - 1 - I), I + 1);
    return accumulate<N>(x + I, q, L - 1 - I, sum);
}

// One channel's frames from `in`, whole turns of a ring of L positions (the
// ring at position 0), W turns at a time, turn l in lane l. Every lane then
// sums the same ring position at the same moment, with the same coefficients
// and in the same order as the plain loop, and vectors need no shuffling:
// history row r of lane l is the sample L - 1 - r frames before turn l starts
// (rows 0 .. L - 2), row L - 1 + t the turn's own frame t. Position i sums
// rows L - 1 .. L - 1 + i against q[L - 1 - i ..], then rows i .. L - 2
// against q[0 ..], as the ring's two runs. Returns the largest magnitude
// over all phases; the ring ends holding the last L samples.
template <typename T, std::size_t W, std::size_t L>
float turnsInLanes(const Interpolator& ip, const T* in, std::size_t stride, float* ring, std::uint64_t turns) noexcept {
    using V = FloatLanes<W>;
    constexpr std::size_t rows = 2 * L - 1;
    const std::size_t phases = ip.phaseFilters.size();
    V q[maxLaneCoefficients];
    for (std::size_t p = 0; p < phases; ++p) {
        for (std::size_t k = 0; k < L; ++k) {
            for (std::size_t l = 0; l < W; ++l) {
                q[p * L + k][l] = ip.phaseFilters[p][k];
            }
        }
    }
    // The L - 1 samples before the next turn, oldest first.
    float before[L - 1];
    for (std::size_t r = 0; r + 1 < L; ++r) {
        before[r] = ring[r + 1];
    }
    float peak = 0.0f;
    V x[rows];
    for (std::uint64_t done = 0; done < turns;) {
        const std::size_t lanes = turns - done < W ? static_cast<std::size_t>(turns - done) : W;
        const T* turn = in + done * L * stride;
        // Whole rows at a time, so that each is stored and loaded as one vector.
        if (lanes == W) {
            for (std::size_t t = 0; t < L; ++t) {
                const T* p = turn + t * stride;
                x[L - 1 + t] = [&]<std::size_t... Ls>(std::index_sequence<Ls...>) __attribute__((always_inline)) {
                    return V{frame::singlePrecision(p[Ls * L * stride])...};
                }(std::make_index_sequence<W>{});
            }
        } else {
            for (std::size_t t = 0; t < L; ++t) {
                V row{};
                for (std::size_t l = 0; l < lanes; ++l) {
                    row[l] = frame::singlePrecision(turn[(l * L + t) * stride]);
                }
                x[L - 1 + t] = row;
            }
        }
        for (std::size_t r = 0; r + 1 < L; ++r) {
            x[r] = laneAfter<W>(before[r], x[r + L]);
        }
        V peaks{};
        auto larger = [&](V sum) __attribute__((always_inline)) {
            const V m = magnitudes<W>(sum);
            peaks = m > peaks ? m : peaks;
        };
        for (std::size_t p = 0; p < phases; ++p) {
            const V* qp = q + p * L;
            [&]<std::size_t... Is>(std::index_sequence<Is...>) __attribute__((always_inline)) {
                (larger(turnSumAt<W, L, Is>(x, qp)), ...);
            }(std::make_index_sequence<L>{});
        }
        for (std::size_t l = 0; l < lanes; ++l) {
            peak = peaks[l] > peak ? peaks[l] : peak;
        }
        for (std::size_t r = 0; r + 1 < L; ++r) {
            before[r] = x[r + L][lanes - 1];
        }
        if (done + lanes == turns) {
            for (std::size_t k = 0; k < L; ++k) {
                ring[k] = x[L - 1 + k][lanes - 1];
            }
        }
        done += lanes;
    }
    return peak;
}

// A group of channels at one ring position: the frames up to the ring's
// next turn and those after its last whole turn through `partial` (a kernel
// for the whole group, frames one at a time), the whole turns between them
// channel by channel through turnsInLanes. lastPeak is the largest of the
// three parts, as a single pass would find it: magnitudes are never NaN here.
template <typename T, std::size_t W, std::size_t L, typename Partial>
void interpolateTurns(const Interpolator& ip, const InterpolatorChannels<T>& ch, std::uint64_t frames,
                      Partial&& partial) noexcept {
    const std::size_t position = ch.state[0]->writeIndex;
    const std::uint64_t lead = position == 0 ? 0 : (L - position < frames ? L - position : frames);
    const std::uint64_t turns = (frames - lead) / L;
    const std::uint64_t tail = frames - lead - turns * L;
    float peaks[InterpolatorChannels<T>::capacity] = {};
    auto part = [&](std::uint64_t first, std::uint64_t n) {
        InterpolatorChannels<T> shifted = ch;
        for (std::size_t c = 0; c < ch.count; ++c) {
            shifted.in[c] = ch.in[c] + first * ch.stride;
        }
        partial(ip, shifted, n);
        for (std::size_t c = 0; c < ch.count; ++c) {
            const float p = ch.state[c]->lastPeak;
            peaks[c] = p > peaks[c] ? p : peaks[c];
        }
    };
    if (lead > 0) {
        part(0, lead);
    }
    if (turns > 0) {
        for (std::size_t c = 0; c < ch.count; ++c) {
            const float p =
                turnsInLanes<T, W, L>(ip, ch.in[c] + lead * ch.stride, ch.stride, ch.state[c]->history.data(), turns);
            peaks[c] = p > peaks[c] ? p : peaks[c];
        }
    }
    if (tail > 0) {
        part(lead + turns * L, tail);
    }
    for (std::size_t c = 0; c < ch.count; ++c) {
        ch.state[c]->lastPeak = peaks[c];
    }
}

}  // namespace
}  // namespace phonalis::detail
