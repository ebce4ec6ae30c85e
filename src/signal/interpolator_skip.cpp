// The true-peak step that leaves out frames which cannot raise a channel's
// peak above a bound the caller compares it with.
//
// Why a bound holds. Every interpolated value is one phase's sum of products
// x[k] * q[k] over the last L samples of the ring, formed in single precision
// by L roundings of products and L additions (the plain loop, and the vector
// kernels, which keep its order). With round-to-nearest each product has
// |fl(x q)| <= (1 + u) |x q| + 2^-150 (u = 2^-24; the absolute part only where
// the result is subnormal; flushing to zero and reading subnormals as zero
// only make magnitudes smaller), and each addition |fl(a + b)| <= (1 + u)
// (|a| + |b|). So a computed value is at most (1 + u)^(L + 1) sum |x[k]| |q[k]|
// + L 2^-150 (1 + u)^L, and with every |x[k]| <= t at most
// t G (1 + u)^(L + 1) + 2^-140 for L <= 1024, where G is the largest sum of a
// phase's coefficient magnitudes. For L <= 1024, (1 + u)^(L + 1) < 1 + 2^-13.
// The limit t is taken as (bound - 2^-120) / (G (1 + 2^-12)), computed in
// double (each of those few operations off by at most 2^-53 relative, G
// itself by less than 2^-42) and rounded down to a float, which leaves a
// margin of more than 2^-13 relative for the rounding of the sums: every value
// computed from samples within the limit is at most the bound.
//
// Which frames are left out. The frames go in units of the ring's turns
// (ring position 0 to L - 1), a unit being loud when one of its samples is
// not within the limit (NaN and infinities never are). The frames of a unit
// are computed when it or the L - 1 samples before it hold a loud sample (the
// ring's history counts for the frames at the start of the call); the others
// only enter the ring. Runs of computed units go to the per-channel kernels;
// a run of quiet units shorter than two turns is computed too, since a kernel
// call costs more than it saves.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "phonalis/interpolator.hpp"
#include "phonalis/limits.hpp"
#include "signal/frame_access.hpp"
#include "signal/signal_path.hpp"

namespace phonalis {

namespace {

constexpr std::size_t maxSkipHistory = 1024;
// Up to a meter's largest channel count, so that per-channel arrays fit on the stack.
constexpr std::size_t maxSkipChannels = maxChannelCount;
// Units per chunk: the flags of a chunk are kept for all channels at once.
constexpr std::size_t chunkUnits = 128;
constexpr std::uint64_t minSkipTurns = 2;
// About this many frames are checked at a time (whole turns of the ring).
constexpr std::size_t unitFrames = 24;

// One flag per unit of a chunk.
struct UnitFlags {
    static constexpr std::size_t words = chunkUnits / 64;
    std::uint64_t w[words];

    void clear() noexcept { std::fill_n(w, words, std::uint64_t{0}); }
    void set(std::size_t u) noexcept { w[u / 64] |= std::uint64_t{1} << (u % 64); }
    bool test(std::size_t u) const noexcept { return (w[u / 64] >> (u % 64) & 1u) != 0; }
    // The first unit from `from` on, below n, whose flag is `value`; n when none.
    std::size_t next(std::size_t from, std::size_t n, bool value) const noexcept {
        for (std::size_t i = from / 64; i * 64 < n; ++i) {
            std::uint64_t word = value ? w[i] : ~w[i];
            if (i == from / 64) {
                word &= ~std::uint64_t{0} << (from % 64);
            }
            if (word != 0) {
                return std::min(n, i * 64 + static_cast<std::size_t>(__builtin_ctzll(word)));
            }
        }
        return n;
    }
};
static_assert(chunkUnits % 64 == 0);

// The largest sum of one phase's coefficient magnitudes, in double.
double absoluteGain(const std::vector<std::vector<float>>& phases) noexcept {
    double gain = 0.0;
    for (const std::vector<float>& phase : phases) {
        double sum = 0.0;
        for (const float q : phase) {
            sum += std::fabs(static_cast<double>(q));
        }
        gain = std::max(gain, sum);
    }
    return gain;
}

// The largest sample magnitude within which every interpolated magnitude is
// at most `bound` (see above); below 0 where nothing may be left out.
float quietLimit(double bound, double gain) noexcept {
    if (!(bound >= 0x1p-100) || !(gain > 0.0)) {
        return -1.0f;
    }
    const double t = (bound - 0x1p-120) / (gain * (1.0 + 0x1p-12));
    if (t >= static_cast<double>(FLT_MAX)) {
        return FLT_MAX;
    }
    float f = static_cast<float>(t);
    if (static_cast<double>(f) > t) {
        f = std::nextafter(f, 0.0f);
    }
    return f;
}

// The source from frame `frames` on: interleaved, a pointer further; planar,
// the channels first .. first + count - 1 of `scratch`.
template <typename T>
const T* shiftedSource(const T* src, std::size_t channels, std::uint64_t frames, const T**, std::size_t,
                       std::size_t) noexcept {
    return src + frames * channels;
}

template <typename T>
const T* const* shiftedSource(const T* const* src, std::size_t, std::uint64_t frames, const T** scratch,
                              std::size_t first, std::size_t count) noexcept {
    for (std::size_t c = first; c < first + count; ++c) {
        scratch[c] = src[c] + frames;
    }
    return scratch;
}

template <typename T>
inline bool outside(T x, float limit) noexcept {
    return !(std::fabs(frame::singlePrecision(x)) <= limit);
}

// Whether any sample of frames begin .. end - 1 of channel first + k is not
// within its limit, into loud[k]. Interleaved frames go four at a time as one
// row of 4 x channels values against a row of the channels' limits, which
// runs in vector lanes; the row is folded per channel at the end.
// The row's length known at compile time (W > 0) keeps the row in registers.
template <std::size_t W, typename T>
void markLoudRows(const T* src, std::size_t channels, std::uint64_t begin, std::uint64_t end, const float* limitRow,
                  std::size_t first, std::size_t count, bool* loud) noexcept {
    const std::size_t width = W > 0 ? W : 4 * channels;
    std::uint32_t outsideRow[W > 0 ? W : 4 * maxSkipChannels];
    std::fill_n(outsideRow, width, 0u);
    std::uint64_t j = begin;
    for (; j + 4 <= end; j += 4) {
        const T* x = src + j * channels;
        for (std::size_t k = 0; k < width; ++k) {
            outsideRow[k] |= outside(x[k], limitRow[k]) ? 1u : 0u;
        }
    }
    for (; j < end; ++j) {
        const T* x = src + j * channels;
        for (std::size_t k = 0; k < channels; ++k) {
            outsideRow[k] |= outside(x[k], limitRow[k]) ? 1u : 0u;
        }
    }
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t c = first + k;
        loud[k] = (outsideRow[c] | outsideRow[c + channels] | outsideRow[c + 2 * channels] |
                   outsideRow[c + 3 * channels]) != 0;
    }
}

// The units of a call: the frames up to the ring's next turn (`lead`, none
// when the ring stands at a turn), then whole turns of `unit` frames, the last
// one cut at the call's end.
struct UnitGrid {
    std::uint64_t lead;
    std::uint64_t unit;
    std::uint64_t frames;
    std::uint64_t start(std::uint64_t u) const noexcept {
        if (u == 0) {
            return 0;
        }
        return std::min<std::uint64_t>(frames, lead + (lead == 0 ? u : u - 1) * unit);
    }
};

// Four float frames of C channels are C vectors of four lanes, each against
// its own four limits of the row: |x| by clearing the sign bit, and "within"
// as x <= limit, false for NaN as in the scalar test. The masks are ANDed per
// lane over a unit's rows and folded per channel: a channel is within when
// its four lanes are. With C known and at most 16 the lanes' signs gather in
// the bits of one word; otherwise they go through a row of flags.
using FloatLanes = float __attribute__((vector_size(16)));
using MaskLanes = std::int32_t __attribute__((vector_size(16)));

template <std::size_t C>
void markLoudFloatUnits(const float* src, std::size_t channels, const UnitGrid& grid, std::uint64_t u0,
                        std::uint64_t u1, const float* limitRow, std::size_t first, std::size_t count,
                        UnitFlags* loud) noexcept {
    const std::size_t vectors = C > 0 ? C : channels;
    constexpr std::size_t capacity = C > 0 ? C : maxSkipChannels;
    constexpr bool inBits = C > 0 && C <= 16;
    FloatLanes limits[capacity];
    for (std::size_t v = 0; v < vectors; ++v) {
        __builtin_memcpy(&limits[v], limitRow + 4 * v, sizeof(FloatLanes));
    }
    std::uint64_t channelBits[inBits ? capacity : 1] = {};
    if constexpr (inBits) {
        for (std::size_t c = 0; c < C; ++c) {
            for (std::size_t r = 0; r < 4; ++r) {
                channelBits[c] |= std::uint64_t{1} << (c + r * C);
            }
        }
    }
    const MaskLanes magnitudeBits = {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF};
    for (std::uint64_t u = u0; u < u1; ++u) {
        const std::uint64_t begin = grid.start(u);
        const std::uint64_t end = grid.start(u + 1);
        MaskLanes inside[capacity];
        for (std::size_t v = 0; v < vectors; ++v) {
            inside[v] = MaskLanes{-1, -1, -1, -1};
        }
        std::uint64_t j = begin;
        for (; j + 4 <= end; j += 4) {
            const float* x = src + j * channels;
            for (std::size_t v = 0; v < vectors; ++v) {
                FloatLanes value;
                __builtin_memcpy(&value, x + 4 * v, sizeof(FloatLanes));
                const auto magnitude =
                    reinterpret_cast<FloatLanes>(reinterpret_cast<MaskLanes>(value) & magnitudeBits);
                inside[v] &= magnitude <= limits[v];
            }
        }
        if constexpr (inBits) {
            std::uint64_t outsideBits = 0;
            for (std::size_t v = 0; v < vectors; ++v) {
                const auto signs = static_cast<unsigned>(__builtin_ia32_movmskps(reinterpret_cast<FloatLanes>(inside[v])));
                outsideBits |= static_cast<std::uint64_t>(~signs & 0xFu) << (4 * v);
            }
            for (; j < end; ++j) {
                const float* x = src + j * channels;
                for (std::size_t k = 0; k < C; ++k) {
                    outsideBits |= outside(x[k], limitRow[k]) ? std::uint64_t{1} << k : 0;
                }
            }
            for (std::size_t k = 0; k < count; ++k) {
                if ((outsideBits & channelBits[first + k]) != 0) {
                    loud[k].set(u - u0);
                }
            }
        } else {
            std::uint32_t outsideRow[4 * capacity];
            for (std::size_t v = 0; v < vectors; ++v) {
                for (std::size_t l = 0; l < 4; ++l) {
                    outsideRow[4 * v + l] = inside[v][l] == 0 ? 1u : 0u;
                }
            }
            for (; j < end; ++j) {
                const float* x = src + j * channels;
                for (std::size_t k = 0; k < channels; ++k) {
                    outsideRow[k] |= outside(x[k], limitRow[k]) ? 1u : 0u;
                }
            }
            for (std::size_t k = 0; k < count; ++k) {
                const std::size_t c = first + k;
                if ((outsideRow[c] | outsideRow[c + channels] | outsideRow[c + 2 * channels] |
                     outsideRow[c + 3 * channels]) != 0) {
                    loud[k].set(u - u0);
                }
            }
        }
    }
}

void markLoudUnits(const float* src, std::size_t channels, const UnitGrid& grid, std::uint64_t u0, std::uint64_t u1,
                   const float* limitRow, std::size_t first, std::size_t count, UnitFlags* loud) noexcept {
    switch (channels) {
        case 1: return markLoudFloatUnits<1>(src, channels, grid, u0, u1, limitRow, first, count, loud);
        case 2: return markLoudFloatUnits<2>(src, channels, grid, u0, u1, limitRow, first, count, loud);
        case 6: return markLoudFloatUnits<6>(src, channels, grid, u0, u1, limitRow, first, count, loud);
        case 8: return markLoudFloatUnits<8>(src, channels, grid, u0, u1, limitRow, first, count, loud);
        default: return markLoudFloatUnits<0>(src, channels, grid, u0, u1, limitRow, first, count, loud);
    }
}

template <typename T>
void markLoud(const T* src, std::size_t channels, std::uint64_t begin, std::uint64_t end, const float* limitRow,
              std::size_t first, std::size_t count, bool* loud) noexcept {
    switch (channels) {
        case 1: return markLoudRows<4>(src, channels, begin, end, limitRow, first, count, loud);
        case 2: return markLoudRows<8>(src, channels, begin, end, limitRow, first, count, loud);
        case 6: return markLoudRows<24>(src, channels, begin, end, limitRow, first, count, loud);
        case 8: return markLoudRows<32>(src, channels, begin, end, limitRow, first, count, loud);
        default: return markLoudRows<0>(src, channels, begin, end, limitRow, first, count, loud);
    }
}

template <typename T>
void markLoud(const T* const* src, std::size_t, std::uint64_t begin, std::uint64_t end, const float* limitRow,
              std::size_t first, std::size_t count, bool* loud) noexcept {
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t c = first + k;
        const T* x = src[c];
        std::uint32_t any = 0;
        for (std::uint64_t j = begin; j < end; ++j) {
            any |= outside(x[j], limitRow[c]) ? 1u : 0u;
        }
        loud[k] = any != 0;
    }
}

// The other layouts: unit by unit.
template <typename Src>
void markLoudUnits(Src src, std::size_t channels, const UnitGrid& grid, std::uint64_t u0, std::uint64_t u1,
                   const float* limitRow, std::size_t first, std::size_t count, UnitFlags* loud) noexcept {
    for (std::uint64_t u = u0; u < u1; ++u) {
        bool unitLoud[maxSkipChannels];
        markLoud(src, channels, grid.start(u), grid.start(u + 1), limitRow, first, count, unitLoud);
        for (std::size_t k = 0; k < count; ++k) {
            if (unitLoud[k]) {
                loud[k].set(u - u0);
            }
        }
    }
}

}  // namespace

template <typename Src>
void Interpolator::processChannelsAbove(Src src, std::uint64_t frames, std::uint64_t first, std::uint64_t count,
                                        const double* bounds) noexcept {
    using T = frame::SampleType<Src>;
    const std::size_t channels = channelStates.size();
    const std::size_t length = channelStates.front().history.size();
    if (frames == 0 || detail::signalPath() == detail::SignalPath::Plain || length > maxSkipHistory ||
        channels > maxSkipChannels) {
        processChannels(src, frames, first, count);
        return;
    }
    const double gain = absoluteGain(phaseFilters);
    const std::size_t g = static_cast<std::size_t>(first);
    const std::size_t n = static_cast<std::size_t>(count);
    float limit[maxSkipChannels];
    bool any = false;
    for (std::size_t k = 0; k < n; ++k) {
        limit[k] = quietLimit(bounds[k], gain);
        any = any || limit[k] >= 0.0f;
    }
    // Every channel of a frame is compared (those outside the group with
    // the largest limit), four frames in a row.
    float limitRow[4 * maxSkipChannels];
    for (std::size_t c = 0; c < channels; ++c) {
        const float l = c >= g && c < g + n ? limit[c - g] : FLT_MAX;
        for (std::size_t r = 0; r < 4; ++r) {
            limitRow[r * channels + c] = l;
        }
    }
    if (!any) {
        processChannels(src, frames, g, n);
        return;
    }
    // Per channel: whether the ring's history holds a loud sample, and the
    // peak so far.
    bool ringLoud[maxSkipChannels];
    float peak[maxSkipChannels];
    for (std::size_t k = 0; k < n; ++k) {
        const ChannelState& s = channelStates[g + k];
        bool loudHistory = false;
        for (const float h : s.history) {
            loudHistory |= !(std::fabs(h) <= limit[k]);
        }
        ringLoud[k] = loudHistory;
        peak[k] = 0.0f;
    }
    // Units: the frames up to the ring's next turn, then runs of whole turns
    // (the unit length), the rest.
    const std::uint64_t unit = length * std::max<std::size_t>(1, unitFrames / length);
    const std::uint64_t position = channelStates[g].writeIndex;
    const std::uint64_t lead = position == 0 ? 0 : std::min<std::uint64_t>(length - position, frames);
    const UnitGrid grid{lead, unit, frames};
    const std::uint64_t units = lead == 0 ? (frames + unit - 1) / unit : 1 + (frames - lead + unit - 1) / unit;
    // A unit is computed when it, or the length - 1 samples before it, hold a
    // loud sample. A unit is at least `length` frames long, but for the one up
    // to the ring's first turn, so those samples lie in the unit before (the
    // last of the chunk before, at a chunk's start) or, for the first units of
    // the call, in the ring's history: unit 0, and unit 1 when unit 0 is
    // shorter than length - 1.
    const bool reachesBack = length >= 2;
    const std::size_t historyUnits = !reachesBack ? 0 : lead > 0 && lead <= length - 2 ? 2 : 1;
    bool loudBefore[maxSkipChannels] = {};
    UnitFlags loud[maxSkipChannels];
    UnitFlags computed[maxSkipChannels];
    std::uint64_t starts[chunkUnits + 1];
    // Planar sources: channel pointers moved on (only the group's are set).
    const T* shifted[maxSkipChannels] = {};
    for (std::uint64_t u0 = 0; u0 < units; u0 += chunkUnits) {
        const std::uint64_t u1 = std::min<std::uint64_t>(units, u0 + chunkUnits);
        const std::size_t count = static_cast<std::size_t>(u1 - u0);
        for (std::size_t i = 0; i <= count; ++i) {
            starts[i] = grid.start(u0 + i);
        }
        for (std::size_t k = 0; k < n; ++k) {
            loud[k].clear();
        }
        markLoudUnits(src, channels, grid, u0, u1, limitRow, g, n, loud);
        bool everything = true;
        for (std::size_t k = 0; k < n; ++k) {
            UnitFlags& c = computed[k];
            const UnitFlags& l = loud[k];
            std::uint64_t carry = reachesBack && loudBefore[k] ? 1u : 0u;
            for (std::size_t i = 0; i < UnitFlags::words; ++i) {
                c.w[i] = l.w[i] | (reachesBack ? l.w[i] << 1 | carry : 0);
                carry = l.w[i] >> 63;
            }
            if (u0 == 0 && ringLoud[k]) {
                for (std::size_t u = 0; u < historyUnits && u < count; ++u) {
                    c.set(u);
                }
            }
            loudBefore[k] = l.test(count - 1);
            everything = everything && c.next(0, count, false) == count;
        }
        const std::uint64_t begin = starts[0];
        const std::uint64_t end = starts[count];
        if (everything) {
            processChannels(shiftedSource(src, channels, begin, shifted, g, n), end - begin, g, n);
            for (std::size_t k = 0; k < n; ++k) {
                peak[k] = std::max(peak[k], channelStates[g + k].lastPeak);
            }
            continue;
        }
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t c = g + k;
            ChannelState& s = channelStates[c];
            const auto compute = [&](std::uint64_t a, std::uint64_t b) {
                if (a < b) {
                    processChannels(shiftedSource(src, channels, a, shifted, c, 1), b - a, c, 1);
                    peak[k] = s.lastPeak > peak[k] ? s.lastPeak : peak[k];
                }
            };
            const auto leaveOut = [&](std::uint64_t a, std::uint64_t b) {
                const std::uint64_t from = b - a > length ? b - length : a;
                std::size_t at = static_cast<std::size_t>((s.writeIndex + (from - a)) % length);
                for (std::uint64_t j = from; j < b; ++j) {
                    s.history[at] = frame::singlePrecision(frame::sampleAt(src, channels, c, j));
                    at = at + 1 == length ? 0 : at + 1;
                }
                s.writeIndex = (s.writeIndex + (b - a)) % length;
            };
            // Runs of quiet units: left out when they reach the chunk's end
            // or are at least minSkipTurns turns long, computed otherwise.
            std::uint64_t runStart = begin;
            for (std::size_t u = computed[k].next(0, count, false); u < count;) {
                const std::size_t quietEnd = computed[k].next(u, count, true);
                const std::uint64_t a = starts[u];
                const std::uint64_t b = starts[quietEnd];
                if (quietEnd == count || b - a >= minSkipTurns * length) {
                    compute(runStart, a);
                    leaveOut(a, b);
                    runStart = b;
                }
                u = quietEnd == count ? count : computed[k].next(quietEnd, count, false);
            }
            compute(runStart, end);
        }
    }
    for (std::size_t k = 0; k < n; ++k) {
        channelStates[g + k].lastPeak = peak[k];
    }
}

template void Interpolator::processChannelsAbove(const float*, std::uint64_t, std::uint64_t, std::uint64_t,
                                                 const double*) noexcept;
template void Interpolator::processChannelsAbove(const float* const*, std::uint64_t, std::uint64_t, std::uint64_t,
                                                 const double*) noexcept;
template void Interpolator::processChannelsAbove(const double*, std::uint64_t, std::uint64_t, std::uint64_t,
                                                 const double*) noexcept;
template void Interpolator::processChannelsAbove(const double* const*, std::uint64_t, std::uint64_t, std::uint64_t,
                                                 const double*) noexcept;
template void Interpolator::processChannelsAbove(const short*, std::uint64_t, std::uint64_t, std::uint64_t,
                                                 const double*) noexcept;
template void Interpolator::processChannelsAbove(const short* const*, std::uint64_t, std::uint64_t, std::uint64_t,
                                                 const double*) noexcept;
template void Interpolator::processChannelsAbove(const int*, std::uint64_t, std::uint64_t, std::uint64_t,
                                                 const double*) noexcept;
template void Interpolator::processChannelsAbove(const int* const*, std::uint64_t, std::uint64_t, std::uint64_t,
                                                 const double*) noexcept;

}  // namespace phonalis
