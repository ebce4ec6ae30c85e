#pragma once

// The K-weighting recursion with W channels in the lanes of a vector of
// doubles, for the translation units that compile it for one instruction set
// each. Everything here has internal linkage, so no copy built for one
// instruction set can stand in for another at link time.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "signal/frame_access.hpp"
#include "signal/k_weighting_simd.hpp"

namespace phonalis::detail {
namespace {

template <typename T, std::size_t W>
struct VectorOf {
    typedef T type __attribute__((vector_size(W * sizeof(T))));
};
// W doubles stored at any double-aligned address.
template <std::size_t W>
struct UnalignedOf {
    typedef double type __attribute__((vector_size(W * sizeof(double)), aligned(sizeof(double)), may_alias));
};
template <std::size_t W>
using DoubleLanes = typename VectorOf<double, W>::type;
template <typename T, std::size_t W>
using SampleLanes = typename VectorOf<T, W>::type;

// Up to W channels filtered in the lanes of one vector; lanes from `active`
// on only pad the vector: they read the first lane's input and are stored
// nowhere.
template <typename T, std::size_t W>
struct LaneGroup {
    const T* in[W];
    double* out[W];
    KFilter::State* state[W];
    std::size_t active;
    bool contiguous;  // the lanes' inputs are W adjacent samples of one frame
};

template <std::size_t W>
inline DoubleLanes<W> broadcast(double x) noexcept {
    DoubleLanes<W> v;
    for (std::size_t l = 0; l < W; ++l) {
        v[l] = x;
    }
    return v;
}

template <std::size_t W>
struct LaneCoefficients {
    DoubleLanes<W> a1, a2, a3, a4, b0, b1, b2, b3, b4;
};

// Lane-wise conversion of samples to double; exact for every sample type.
template <typename T, std::size_t W>
inline DoubleLanes<W> toDouble(SampleLanes<T, W> s) noexcept {
#if defined(__AVX__)
    if constexpr (W == 4 && std::is_same_v<T, float>) {
        __m128 v;
        std::memcpy(&v, &s, sizeof v);
        return reinterpret_cast<DoubleLanes<W>>(_mm256_cvtps_pd(v));
    }
    if constexpr (W == 4 && std::is_same_v<T, int>) {
        __m128i v;
        std::memcpy(&v, &s, sizeof v);
        return reinterpret_cast<DoubleLanes<W>>(_mm256_cvtepi32_pd(v));
    }
#endif
    return __builtin_convertvector(s, DoubleLanes<W>);
}

// The samples of one frame, scaled as frame::scaled does, lane by lane.
template <typename T, std::size_t W, bool Contiguous>
inline DoubleLanes<W> loadFrame(const LaneGroup<T, W>& g, std::size_t offset) noexcept {
    SampleLanes<T, W> s;
    if constexpr (Contiguous) {
        std::memcpy(&s, g.in[0] + offset, sizeof s);
    } else {
        for (std::size_t l = 0; l < W; ++l) {
            s[l] = g.in[l][offset];
        }
    }
    const DoubleLanes<W> x = toDouble<T, W>(s);
    if constexpr (frame::scaleOf<T> != 1.0) {
        return x * frame::scaleOf<T>;
    } else {
        return x;
    }
}

// The five delay values of the channels of one vector.
template <std::size_t W>
struct LaneState {
    DoubleLanes<W> w0, w1, w2, w3, w4;
};

template <typename T, std::size_t W>
inline LaneState<W> loadState(const LaneGroup<T, W>& g) noexcept {
    LaneState<W> s{};
    for (std::size_t l = 0; l < g.active; ++l) {
        const KFilter::State& w = *g.state[l];
        s.w0[l] = w[0];
        s.w1[l] = w[1];
        s.w2[l] = w[2];
        s.w3[l] = w[3];
        s.w4[l] = w[4];
    }
    return s;
}

template <typename T, std::size_t W>
inline void storeState(const LaneGroup<T, W>& g, const LaneState<W>& s) noexcept {
    for (std::size_t l = 0; l < g.active; ++l) {
        *g.state[l] = {s.w0[l], s.w1[l], s.w2[l], s.w3[l], s.w4[l]};
    }
}

// One frame of one vector: KFilter::apply lane by lane, squared.
template <typename T, std::size_t W, bool Contiguous>
inline DoubleLanes<W> step(const LaneGroup<T, W>& g, LaneState<W>& s, std::size_t j, std::size_t stride,
                           const LaneCoefficients<W>& k) noexcept {
    using D = DoubleLanes<W>;
    const D x = loadFrame<T, W, Contiguous>(g, j * stride);
    s.w4 = s.w3;
    s.w3 = s.w2;
    s.w2 = s.w1;
    s.w1 = s.w0;
    s.w0 = x - k.a1 * s.w1 - k.a2 * s.w2 - k.a3 * s.w3 - k.a4 * s.w4;
    const D y = k.b0 * s.w0 + k.b1 * s.w1 + k.b2 * s.w2 + k.b3 * s.w3 + k.b4 * s.w4;
    return y * y;
}

template <typename T, std::size_t W>
inline void storeFrame(const LaneGroup<T, W>& g, DoubleLanes<W> square, std::size_t j) noexcept {
    for (std::size_t l = 0; l < g.active; ++l) {
        g.out[l][j] = square[l];
    }
}

// W frames of one vector (a frame per row, a channel per column) turned into
// one row per channel, each stored as W consecutive ring values.
template <typename T, std::size_t W>
inline void storeFrames(const LaneGroup<T, W>& g, const DoubleLanes<W>* rows, std::size_t j) noexcept {
    using D = DoubleLanes<W>;
    D ch[W];
    if constexpr (W == 2) {
        ch[0] = __builtin_shufflevector(rows[0], rows[1], 0, 2);
        ch[1] = __builtin_shufflevector(rows[0], rows[1], 1, 3);
    } else {
        static_assert(W == 4);
        const D t0 = __builtin_shufflevector(rows[0], rows[1], 0, 4, 2, 6);
        const D t1 = __builtin_shufflevector(rows[0], rows[1], 1, 5, 3, 7);
        const D t2 = __builtin_shufflevector(rows[2], rows[3], 0, 4, 2, 6);
        const D t3 = __builtin_shufflevector(rows[2], rows[3], 1, 5, 3, 7);
        ch[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
        ch[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
        ch[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
        ch[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
    }
    using Unaligned = typename UnalignedOf<W>::type;
    if (g.active == W) {
#pragma GCC unroll 4
        for (std::size_t l = 0; l < W; ++l) {
            *reinterpret_cast<Unaligned*>(g.out[l] + j) = ch[l];
        }
    } else {
        for (std::size_t l = 0; l < g.active; ++l) {
            *reinterpret_cast<Unaligned*>(g.out[l] + j) = ch[l];
        }
    }
}

// G (1 to 3) vectors advanced together for the whole run, their state in
// registers: their recursions are independent, so they overlap in the pipeline.
template <typename T, std::size_t W, std::size_t G, bool Contiguous>
void runGroups(const LaneGroup<T, W>* groups, std::size_t stride, std::uint64_t frames,
               const LaneCoefficients<W>& k) noexcept {
    LaneState<W> s0 = loadState(groups[0]);
    LaneState<W> s1 = G > 1 ? loadState(groups[G > 1 ? 1 : 0]) : LaneState<W>{};
    LaneState<W> s2 = G > 2 ? loadState(groups[G > 2 ? 2 : 0]) : LaneState<W>{};
    using D = DoubleLanes<W>;
    std::uint64_t j = 0;
    for (; j + W <= frames; j += W) {
        D r0[W], r1[W], r2[W];
        for (std::size_t f = 0; f < W; ++f) {
            r0[f] = step<T, W, Contiguous>(groups[0], s0, j + f, stride, k);
            if constexpr (G > 1) {
                r1[f] = step<T, W, Contiguous>(groups[1], s1, j + f, stride, k);
            }
            if constexpr (G > 2) {
                r2[f] = step<T, W, Contiguous>(groups[2], s2, j + f, stride, k);
            }
        }
        storeFrames(groups[0], r0, j);
        if constexpr (G > 1) {
            storeFrames(groups[1], r1, j);
        }
        if constexpr (G > 2) {
            storeFrames(groups[2], r2, j);
        }
    }
    for (; j < frames; ++j) {
        storeFrame(groups[0], step<T, W, Contiguous>(groups[0], s0, j, stride, k), j);
        if constexpr (G > 1) {
            storeFrame(groups[1], step<T, W, Contiguous>(groups[1], s1, j, stride, k), j);
        }
        if constexpr (G > 2) {
            storeFrame(groups[2], step<T, W, Contiguous>(groups[2], s2, j, stride, k), j);
        }
    }
    storeState(groups[0], s0);
    if constexpr (G > 1) {
        storeState(groups[1], s1);
    }
    if constexpr (G > 2) {
        storeState(groups[2], s2);
    }
}

template <typename T, std::size_t W, std::size_t G>
void runBatch(const LaneGroup<T, W>* groups, std::size_t stride, std::uint64_t frames,
              const LaneCoefficients<W>& k) noexcept {
    bool contiguous = true;
    for (std::size_t v = 0; v < G; ++v) {
        contiguous = contiguous && groups[v].contiguous;
    }
    if (contiguous) {
        runGroups<T, W, G, true>(groups, stride, frames, k);
    } else {
        runGroups<T, W, G, false>(groups, stride, frames, k);
    }
}

// At most this many vectors run in one pass: their recursions then fill the
// arithmetic units without spilling the state out of the registers.
constexpr std::size_t maxGroupsPerPass = 3;

template <typename T, std::size_t W>
void kWeightLanes(const FilterChannels<T>& ch, std::uint64_t frames, const KFilter& filter) noexcept {
    constexpr std::size_t maxGroups = (FilterChannels<T>::capacity + W - 1) / W;
    LaneGroup<T, W> groups[maxGroups];
    const std::size_t groupCount = (ch.count + W - 1) / W;
    for (std::size_t v = 0; v < groupCount; ++v) {
        LaneGroup<T, W>& g = groups[v];
        const std::size_t base = v * W;
        g.active = ch.count - base < W ? ch.count - base : W;
        g.contiguous = g.active == W;
        for (std::size_t l = 0; l < W; ++l) {
            const std::size_t c = l < g.active ? base + l : base;
            g.in[l] = ch.in[c];
            g.out[l] = ch.out[c];
            g.state[l] = ch.state[c];
            g.contiguous = g.contiguous && ch.in[c] == ch.in[base] + l;
        }
    }
    LaneCoefficients<W> k;
    k.a1 = broadcast<W>(filter.a[1]);
    k.a2 = broadcast<W>(filter.a[2]);
    k.a3 = broadcast<W>(filter.a[3]);
    k.a4 = broadcast<W>(filter.a[4]);
    k.b0 = broadcast<W>(filter.b[0]);
    k.b1 = broadcast<W>(filter.b[1]);
    k.b2 = broadcast<W>(filter.b[2]);
    k.b3 = broadcast<W>(filter.b[3]);
    k.b4 = broadcast<W>(filter.b[4]);

    // Passes as even as possible: 7 vectors run as 3, 2, 2 rather than 3, 3, 1.
    const std::size_t passes = (groupCount + maxGroupsPerPass - 1) / maxGroupsPerPass;
    std::size_t v = 0;
    for (std::size_t p = 0; p < passes; ++p) {
        const std::size_t n = (groupCount - v) / (passes - p) + ((groupCount - v) % (passes - p) != 0 ? 1 : 0);
        switch (n) {
            case 1:
                runBatch<T, W, 1>(groups + v, ch.stride, frames, k);
                break;
            case 2:
                runBatch<T, W, 2>(groups + v, ch.stride, frames, k);
                break;
            default:
                runBatch<T, W, 3>(groups + v, ch.stride, frames, k);
                break;
        }
        v += n;
    }
}

}  // namespace
}  // namespace phonalis::detail
