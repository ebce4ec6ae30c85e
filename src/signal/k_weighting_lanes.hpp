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
#include "signal/ring_sums.hpp"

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

// Up to W channels filtered in the lanes of one vector. The i-th of the
// `active` channels runs in lane lane[i] and owns out[i] and state[i]; the
// other lanes only pad the vector: their values end up in a scratch buffer.
template <typename T, std::size_t W>
struct LaneGroup {
    const T* in[W];  // the input of each lane
    double* out[W];
    KFilter::State* state[W];
    std::size_t lane[W];
    std::size_t index[W];  // the position of the i-th active channel in FilterChannels
    std::size_t active;
    bool contiguous;  // the lanes' inputs are W adjacent samples of one frame
    // Where storeFrames puts W frames of lane l: dest[l] + (j & keep[l]), the
    // ring from frame j on, or for padding lanes always the same scratch.
    double* dest[W];
    std::uint64_t keep[W];
};

// Points the padding lanes of g at `scratch` (W doubles).
template <typename T, std::size_t W>
inline void planStores(LaneGroup<T, W>& g, double* scratch) noexcept {
    for (std::size_t l = 0; l < W; ++l) {
        g.dest[l] = scratch;
        g.keep[l] = 0;
    }
    for (std::size_t i = 0; i < g.active; ++i) {
        g.dest[g.lane[i]] = g.out[i];
        g.keep[g.lane[i]] = ~std::uint64_t{0};
    }
}

template <std::size_t W>
[[gnu::always_inline]] inline DoubleLanes<W> broadcast(double x) noexcept {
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
[[gnu::always_inline]] inline DoubleLanes<W> toDouble(SampleLanes<T, W> s) noexcept {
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
[[gnu::always_inline]] inline DoubleLanes<W> loadFrame(const LaneGroup<T, W>& g, std::size_t offset) noexcept {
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
    for (std::size_t i = 0; i < g.active; ++i) {
        const KFilter::State& w = *g.state[i];
        const std::size_t l = g.lane[i];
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
    for (std::size_t i = 0; i < g.active; ++i) {
        const std::size_t l = g.lane[i];
        *g.state[i] = {s.w0[l], s.w1[l], s.w2[l], s.w3[l], s.w4[l]};
    }
}

// One frame of one vector: KFilter::apply lane by lane, squared.
template <typename T, std::size_t W, bool Contiguous>
[[gnu::always_inline]] inline DoubleLanes<W> step(const LaneGroup<T, W>& g, LaneState<W>& s, std::size_t j, std::size_t stride,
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

// Four frames of one vector, as four steps give them, but with the four
// recursions ahead of the four outputs in program order. A lone vector's
// recursion is the whole critical chain, and the processor starts the oldest
// ready work first: with the outputs after the recursions, the next frame's
// recursion no longer waits behind the output products of the frame before,
// which become ready at the same moment. (Two or three vectors already fill
// those gaps with each other's work; there the longer-lived values would
// only cost registers.)
template <typename T, std::size_t W, bool Contiguous>
[[gnu::always_inline]] inline void quadChainsFirst(const LaneGroup<T, W>& g, LaneState<W>& s, std::size_t j,
                                                   std::size_t stride, const LaneCoefficients<W>& k,
                                                   DoubleLanes<W>* rows) noexcept {
    using D = DoubleLanes<W>;
    // h[i] is w0 of frame j - 4 + i.
    D h[8] = {s.w3, s.w2, s.w1, s.w0};
    for (std::size_t f = 0; f < 4; ++f) {
        const D x = loadFrame<T, W, Contiguous>(g, (j + f) * stride);
        h[4 + f] = x - k.a1 * h[3 + f] - k.a2 * h[2 + f] - k.a3 * h[1 + f] - k.a4 * h[f];
    }
    for (std::size_t f = 0; f < 4; ++f) {
        const D y = k.b0 * h[4 + f] + k.b1 * h[3 + f] + k.b2 * h[2 + f] + k.b3 * h[1 + f] + k.b4 * h[f];
        rows[f] = y * y;
    }
    s = {h[7], h[6], h[5], h[4], h[3]};
}

template <typename T, std::size_t W>
[[gnu::always_inline]] inline void storeFrame(const LaneGroup<T, W>& g, DoubleLanes<W> square, std::size_t j) noexcept {
    for (std::size_t i = 0; i < g.active; ++i) {
        g.out[i][j] = square[g.lane[i]];
    }
}

// W frames of one vector (a frame per row, a channel per column) turned into
// one row per channel, each stored as W consecutive ring values.
template <typename T, std::size_t W>
[[gnu::always_inline]] inline void storeFrames(const LaneGroup<T, W>& g, const DoubleLanes<W>* rows, std::size_t j) noexcept {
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
#pragma GCC unroll 4
    for (std::size_t l = 0; l < W; ++l) {
        *reinterpret_cast<Unaligned*>(g.dest[l] + (j & g.keep[l])) = ch[l];
    }
}

// G (1 to 3) vectors advanced together for the whole run, their state in
// registers: their recursions are independent, so they overlap in the
// pipeline. Each variant is a function of its own and everything it calls per
// frame is inlined: a call inside the loop would clobber every vector
// register, state included, once per quad. Frames go four at a time, each quad's squares stored as rows per
// channel, and the last one to three of a run or sub-block one at a time.
//
// With ch.sums set, every sub-block of ch.sumLength frames also has its squares
// added up per lane as sumForward adds them: from 0.0, four frames at a time
// as (a + b) + (c + d), the one to three left over one at a time; the
// additions overlap with the recursions, which leave the adders idle most of
// the time. Quads that lie wholly within the first ch.unstored frames are not
// stored: the same call overwrites those ring positions before anything reads
// them. Storing a position more than needed changes nothing, so the quad that
// straddles that boundary is stored whole.
template <typename T, std::size_t W, std::size_t G, bool Contiguous, bool Summed>
[[gnu::noinline]] void runGroups(const LaneGroup<T, W>* groups, const FilterChannels<T>& ch, std::uint64_t frames,
               const LaneCoefficients<W>& k) noexcept {
    static_assert(W == 2 || W == 4);
    using D = DoubleLanes<W>;
    const std::size_t stride = ch.stride;
    LaneState<W> s[G];
    for (std::size_t v = 0; v < G; ++v) {
        s[v] = loadState(groups[v]);
    }
    auto quad = [&]<bool Store>(std::uint64_t j, D* totals) __attribute__((always_inline)) {
        D rows[G][4];
        if constexpr (G == 1) {
            quadChainsFirst<T, W, Contiguous>(groups[0], s[0], j, stride, k, rows[0]);
        } else {
            for (std::size_t f = 0; f < 4; ++f) {
                for (std::size_t v = 0; v < G; ++v) {
                    rows[v][f] = step<T, W, Contiguous>(groups[v], s[v], j + f, stride, k);
                }
            }
        }
        for (std::size_t v = 0; v < G; ++v) {
            if constexpr (Store) {
                storeFrames(groups[v], rows[v], j);
                if constexpr (W == 2) {
                    storeFrames(groups[v], rows[v] + 2, j + 2);
                }
            }
            if constexpr (Summed) {
                totals[v] += (rows[v][0] + rows[v][1]) + (rows[v][2] + rows[v][3]);
            }
        }
    };
    const std::uint64_t segment = Summed ? ch.sumLength : frames;
    double* sums = ch.sums;
    for (std::uint64_t start = 0; start < frames; start += segment) {
        D totals[G];
        for (std::size_t v = 0; v < G; ++v) {
            totals[v] = broadcast<W>(0.0);
        }
        const std::uint64_t end = start + segment;
        std::uint64_t j = start;
        for (; j + 4 <= end && j + 4 <= ch.unstored; j += 4) {
            quad.template operator()<false>(j, totals);
        }
        for (; j + 4 <= end; j += 4) {
            quad.template operator()<true>(j, totals);
        }
        for (; j < end; ++j) {
            for (std::size_t v = 0; v < G; ++v) {
                const D square = step<T, W, Contiguous>(groups[v], s[v], j, stride, k);
                storeFrame(groups[v], square, j);
                totals[v] += square;
            }
        }
        if constexpr (Summed) {
            for (std::size_t v = 0; v < G; ++v) {
                for (std::size_t i = 0; i < groups[v].active; ++i) {
                    sums[groups[v].index[i]] = totals[v][groups[v].lane[i]];
                }
            }
            sums += ch.count;
        }
    }
    for (std::size_t v = 0; v < G; ++v) {
        storeState(groups[v], s[v]);
    }
}

template <typename T, std::size_t W, std::size_t G>
void runBatch(const LaneGroup<T, W>* groups, const FilterChannels<T>& ch, std::uint64_t frames,
              const LaneCoefficients<W>& k) noexcept {
    bool contiguous = true;
    for (std::size_t v = 0; v < G; ++v) {
        contiguous = contiguous && groups[v].contiguous;
    }
    if (ch.sums != nullptr) {
        if (contiguous) {
            runGroups<T, W, G, true, true>(groups, ch, frames, k);
        } else {
            runGroups<T, W, G, false, true>(groups, ch, frames, k);
        }
    } else if (contiguous) {
        runGroups<T, W, G, true, false>(groups, ch, frames, k);
    } else {
        runGroups<T, W, G, false, false>(groups, ch, frames, k);
    }
}

// At most this many vectors run in one pass: their recursions then fill the
// arithmetic units without spilling the state out of the registers.
constexpr std::size_t maxGroupsPerPass = 3;

// Interleaved frames: the measured channels covered by windows of W adjacent
// samples of the frame, each loaded as one vector; unused channels inside a
// window, and channels already covered by the window before, ride along as
// padding. False when that would take more vectors than packing the channels.
template <typename T, std::size_t W>
bool windowGroups(const FilterChannels<T>& ch, LaneGroup<T, W>* groups, std::size_t groupCount) noexcept {
    if (!ch.interleaved || ch.frameChannels < W) {
        return false;
    }
    std::size_t k = 0;
    for (std::size_t v = 0; v < groupCount && k < ch.count; ++v) {
        LaneGroup<T, W>& g = groups[v];
        const std::size_t c = ch.channel[k];
        const std::size_t start = c + W <= ch.frameChannels ? c : ch.frameChannels - W;
        const T* base = ch.in[k] - (c - start);
        for (std::size_t l = 0; l < W; ++l) {
            g.in[l] = base + l;
        }
        g.contiguous = true;
        g.active = 0;
        for (; k < ch.count && ch.channel[k] < start + W; ++k, ++g.active) {
            g.lane[g.active] = ch.channel[k] - start;
            g.index[g.active] = k;
            g.out[g.active] = ch.out[k];
            g.state[g.active] = ch.state[k];
        }
    }
    return k == ch.count;
}

// The measured channels W to a vector in channel order; a short last vector
// repeats its first channel's input in the spare lanes.
template <typename T, std::size_t W>
void packedGroups(const FilterChannels<T>& ch, LaneGroup<T, W>* groups, std::size_t groupCount) noexcept {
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
            g.lane[l] = l;
            g.index[l] = c;
            g.contiguous = g.contiguous && ch.in[c] == ch.in[base] + l;
        }
    }
}

template <typename T, std::size_t W>
void kWeightLanes(const FilterChannels<T>& ch, std::uint64_t frames, const KFilter& filter) noexcept {
    constexpr std::size_t maxGroups = (FilterChannels<T>::capacity + W - 1) / W;
    LaneGroup<T, W> groups[maxGroups];
    const std::size_t groupCount = (ch.count + W - 1) / W;
    if (!windowGroups(ch, groups, groupCount)) {
        packedGroups(ch, groups, groupCount);
    }
    double scratch[W];
    for (std::size_t v = 0; v < groupCount; ++v) {
        planStores(groups[v], scratch);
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
                runBatch<T, W, 1>(groups + v, ch, frames, k);
                break;
            case 2:
                runBatch<T, W, 2>(groups + v, ch, frames, k);
                break;
            default:
                runBatch<T, W, 3>(groups + v, ch, frames, k);
                break;
        }
        v += n;
    }
}

// sumForward of W rings side by side, each ring's running total in its own
// lane, and of Extra more rings one by one in the same loop, where their
// additions fill the gaps: per ring the same additions in the same order.
template <std::size_t W, std::size_t Extra>
void sumRingGroup(const double* const* p, const double* const* extra, std::size_t offset, std::size_t n,
                  double* totals, double* extraTotals) noexcept {
    using D = DoubleLanes<W>;
    using Unaligned = typename UnalignedOf<W>::type;
    const std::size_t end = offset + n;
    D t = broadcast<W>(0.0);
    double e[Extra > 0 ? Extra : 1] = {};
    std::size_t i = offset;
    for (; i + 4 <= end; i += 4) {
        if constexpr (W == 2) {
            const D a = *reinterpret_cast<const Unaligned*>(p[0] + i);
            const D b = *reinterpret_cast<const Unaligned*>(p[1] + i);
            const D c = *reinterpret_cast<const Unaligned*>(p[0] + i + 2);
            const D d = *reinterpret_cast<const Unaligned*>(p[1] + i + 2);
            const D first = __builtin_shufflevector(a, b, 0, 2) + __builtin_shufflevector(a, b, 1, 3);
            const D second = __builtin_shufflevector(c, d, 0, 2) + __builtin_shufflevector(c, d, 1, 3);
            t += first + second;
        } else {
            static_assert(W == 4);
            const D a = *reinterpret_cast<const Unaligned*>(p[0] + i);
            const D b = *reinterpret_cast<const Unaligned*>(p[1] + i);
            const D c = *reinterpret_cast<const Unaligned*>(p[2] + i);
            const D d = *reinterpret_cast<const Unaligned*>(p[3] + i);
            // ab = {a0 + a1, b0 + b1, a2 + a3, b2 + b3}, cd likewise.
            const D ab = __builtin_shufflevector(a, b, 0, 4, 2, 6) + __builtin_shufflevector(a, b, 1, 5, 3, 7);
            const D cd = __builtin_shufflevector(c, d, 0, 4, 2, 6) + __builtin_shufflevector(c, d, 1, 5, 3, 7);
            t += __builtin_shufflevector(ab, cd, 0, 1, 4, 5) + __builtin_shufflevector(ab, cd, 2, 3, 6, 7);
        }
        for (std::size_t r = 0; r < Extra; ++r) {
            const double* q = extra[r];
            e[r] += (q[i] + q[i + 1]) + (q[i + 2] + q[i + 3]);
        }
    }
    for (std::size_t l = 0; l < W; ++l) {
        double total = t[l];
        for (std::size_t j = i; j < end; ++j) {
            total += p[l][j];
        }
        totals[l] = total;
    }
    for (std::size_t r = 0; r < Extra; ++r) {
        double total = e[r];
        for (std::size_t j = i; j < end; ++j) {
            total += extra[r][j];
        }
        extraTotals[r] = total;
    }
}

// totals[r] = sumForward(rings[r] + offset, n) for r below count; the rings
// left over after the full vectors ride along with the last one.
template <std::size_t W>
void sumRingsLanes(const double* const* rings, std::size_t count, std::size_t offset, std::size_t n,
                   double* totals) noexcept {
    if constexpr (W > 2) {
        if (count < W) {
            sumRingsLanes<2>(rings, count, offset, n, totals);
            return;
        }
    }
    if (count < W) {
        switch (count) {
            case 3:
                sumForwardTogether<3>(rings, offset, n, totals);
                break;
            case 2:
                sumForwardTogether<2>(rings, offset, n, totals);
                break;
            case 1:
                sumForwardTogether<1>(rings, offset, n, totals);
                break;
            default:
                break;
        }
        return;
    }
    const std::size_t vectors = count / W;
    const std::size_t last = (vectors - 1) * W;
    for (std::size_t r = 0; r < last; r += W) {
        sumRingGroup<W, 0>(rings + r, nullptr, offset, n, totals + r, nullptr);
    }
    const double* const* extra = rings + last + W;
    double* extraTotals = totals + last + W;
    switch (count - last - W) {
        case 3:
            sumRingGroup<W, 3>(rings + last, extra, offset, n, totals + last, extraTotals);
            break;
        case 2:
            sumRingGroup<W, 2>(rings + last, extra, offset, n, totals + last, extraTotals);
            break;
        case 1:
            sumRingGroup<W, 1>(rings + last, extra, offset, n, totals + last, extraTotals);
            break;
        default:
            sumRingGroup<W, 0>(rings + last, extra, offset, n, totals + last, extraTotals);
            break;
    }
}

}  // namespace
}  // namespace phonalis::detail
