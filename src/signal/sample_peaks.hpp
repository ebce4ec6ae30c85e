#pragma once

// The largest sample magnitudes of a run of frames, per channel, and whether
// the run holds a NaN or infinite sample: kernels over explicit arrays.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace phonalis::detail {

namespace samplepeak {

// Sample magnitudes compare as floats, doubles, or for integers as unsigned
// 32-bit values, which hold the magnitude of the most negative value too.
template <typename T>
using Magnitude = std::conditional_t<std::is_floating_point_v<T>, T, std::uint32_t>;

template <typename T>
inline Magnitude<T> magnitude(T x) noexcept {
    if constexpr (std::is_floating_point_v<T>) {
        return std::fabs(x);
    } else {
        const auto u = static_cast<std::uint32_t>(x);
        return x < 0 ? 0u - u : u;
    }
}

// NaN never replaces m: the comparison is false.
template <typename M>
inline M larger(M v, M m) noexcept {
    return v > m ? v : m;
}

inline constexpr std::size_t laneCapacity = 512;

// A float or double is NaN or infinite exactly when all its exponent bits are
// set; integers are always finite.
template <typename T>
inline std::uint32_t nonFinite(T x) noexcept {
    if constexpr (std::is_same_v<T, float>) {
        return (std::bit_cast<std::uint32_t>(x) & 0x7F800000u) == 0x7F800000u ? 1u : 0u;
    } else if constexpr (std::is_same_v<T, double>) {
        return (std::bit_cast<std::uint64_t>(x) & 0x7FF0000000000000u) == 0x7FF0000000000000u ? 1u : 0u;
    } else {
        return 0u;
    }
}

// Float frames of one, two, six or eight channels: rows of V vectors of four
// lanes (4 V / C frames, V >= 4 so that the maxima overlap), each lane against
// its own running maximum in a register; the rest as in interleavedPeaks.
// Magnitudes by clearing the sign bit; a NaN never replaces the maximum (the
// comparison v > m is false), as there.
using PeakLanes = float __attribute__((vector_size(16)));
using PeakMask = std::int32_t __attribute__((vector_size(16)));

template <bool Watch, std::size_t C, typename Store>
bool floatPeaksInLanes(const float* x, std::uint64_t frames, Store&& store) noexcept {
    constexpr std::size_t V = C < 4 ? 4 : C;
    constexpr std::size_t rowFrames = 4 * V / C;
    static_assert(4 * V % C == 0);
    const PeakMask magnitudeBits = {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF};
    const PeakMask exponentBits = {0x7F800000, 0x7F800000, 0x7F800000, 0x7F800000};
    PeakLanes peak[V];
    for (std::size_t v = 0; v < V; ++v) {
        peak[v] = PeakLanes{0.0f, 0.0f, 0.0f, 0.0f};
    }
    PeakMask bad = {0, 0, 0, 0};
    std::uint64_t j = 0;
    for (; j + rowFrames <= frames; j += rowFrames) {
        const float* in = x + j * C;
        for (std::size_t v = 0; v < V; ++v) {
            PeakMask bits;
            __builtin_memcpy(&bits, in + 4 * v, sizeof bits);
            const auto magnitude = reinterpret_cast<PeakLanes>(bits & magnitudeBits);
            peak[v] = magnitude > peak[v] ? magnitude : peak[v];
            if constexpr (Watch) {
                bad |= (bits & exponentBits) == exponentBits;
            }
        }
    }
    float m[C];
    for (std::size_t c = 0; c < C; ++c) {
        m[c] = 0.0f;
    }
    for (std::size_t v = 0; v < V; ++v) {
        for (std::size_t l = 0; l < 4; ++l) {
            float& t = m[(4 * v + l) % C];
            t = larger(peak[v][l], t);
        }
    }
    std::uint32_t badRest = 0;
    for (; j < frames; ++j) {
        for (std::size_t c = 0; c < C; ++c) {
            m[c] = larger(magnitude(x[j * C + c]), m[c]);
            if constexpr (Watch) {
                badRest |= nonFinite(x[j * C + c]);
            }
        }
    }
    for (std::size_t c = 0; c < C; ++c) {
        store(c, m[c]);
    }
    return (bad[0] | bad[1] | bad[2] | bad[3]) != 0 || badRest != 0;
}

// The largest magnitude of each of `channels` interleaved channels over
// `frames` frames, handed to store(channel, magnitude). The frames go through
// a row of laneCapacity / channels frames at a time, each value against its
// own place in the row, so the loop runs in vector lanes; the row is folded
// per channel at the end. Maxima do not depend on the order in which they are
// taken, so the result is that of a loop over each channel's samples. With
// Watch, the same loop also looks for NaN and infinite samples; the result
// says whether it found one (without Watch, false).
template <bool Watch, typename T, typename Store>
bool interleavedPeaks(const T* x, std::size_t channels, std::uint64_t frames, Store&& store) noexcept {
    if constexpr (std::is_same_v<T, float>) {
        switch (channels) {
            case 1: return floatPeaksInLanes<Watch, 1>(x, frames, store);
            case 2: return floatPeaksInLanes<Watch, 2>(x, frames, store);
            case 6: return floatPeaksInLanes<Watch, 6>(x, frames, store);
            case 8: return floatPeaksInLanes<Watch, 8>(x, frames, store);
            default: break;
        }
    }
    using M = Magnitude<T>;
    const std::size_t rowFrames = laneCapacity / channels;
    std::uint32_t bad = 0;
    if (rowFrames == 0) {
        for (std::size_t c = 0; c < channels; ++c) {
            M m = 0;
            for (std::uint64_t j = 0; j < frames; ++j) {
                m = larger(magnitude(x[j * channels + c]), m);
                if constexpr (Watch) {
                    bad |= nonFinite(x[j * channels + c]);
                }
            }
            store(c, m);
        }
        return bad != 0;
    }
    M row[laneCapacity] = {};
    const std::size_t width = rowFrames * channels;
    std::uint64_t j = 0;
    for (; j + rowFrames <= frames; j += rowFrames) {
        const T* in = x + j * channels;
        for (std::size_t k = 0; k < width; ++k) {
            row[k] = larger(magnitude(in[k]), row[k]);
            if constexpr (Watch) {
                bad |= nonFinite(in[k]);
            }
        }
    }
    const T* in = x + j * channels;
    const std::size_t rest = static_cast<std::size_t>(frames - j) * channels;
    for (std::size_t k = 0; k < rest; ++k) {
        row[k] = larger(magnitude(in[k]), row[k]);
        if constexpr (Watch) {
            bad |= nonFinite(in[k]);
        }
    }
    for (std::size_t c = 0; c < channels; ++c) {
        M m = row[c];
        for (std::size_t k = c + channels; k < width; k += channels) {
            m = larger(row[k], m);
        }
        store(c, m);
    }
    return bad != 0;
}

}  // namespace samplepeak

}  // namespace phonalis::detail
