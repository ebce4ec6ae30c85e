#pragma once

// K-weighting of incoming frames into the per-channel rings, and sample peaks.
// One template each, instantiated for the eight frame layouts.

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "meter/impl.hpp"
#include "signal/frame_access.hpp"
#include "signal/k_weighting_simd.hpp"
#include "signal/signal_path.hpp"

namespace phonalis::detail {

// The plain filter loop: channel by channel, KFilter::step on local copies of
// the filter's state and coefficients for the length of the run, without a
// round trip through memory per sample.
template <typename Src>
void filterPlain(Impl& m, Src src, std::uint64_t first, std::uint64_t frames) {
    const std::size_t channels = m.audioData.size();
    const std::array<double, 5> a = m.kFilter.a;
    const std::array<double, 5> b = m.kFilter.b;
    for (std::size_t c = 0; c < channels; ++c) {
        if (m.channelMap[c] == Channel::Unused) {
            continue;
        }
        KFilter::State w = m.kFilter.state[c];
        double* out = m.audioData[c].data() + m.audioDataIndex;
        for (std::uint64_t j = 0; j < frames; ++j) {
            const double y = KFilter::step(frame::scaled(frame::sampleAt(src, channels, c, first + j)), w, a, b);
            out[j] = y * y;
        }
        m.kFilter.state[c] = w;
    }
}

// Filters `frames` frames from frame `first` of every measured channel and
// stores the squares at the ring position audioDataIndex onwards. On the
// vector paths the measured channels, in channel order, share the lanes of
// vector registers and advance together; unused channels are left out. The
// plain path stores every square, whatever `unstored` allows.
template <typename Src>
bool Impl::filter(Src src, std::uint64_t first, std::uint64_t frames, double* sums, std::uint64_t unstored) {
    using T = frame::SampleType<Src>;
    const SignalPath path = signalPath();
    const std::size_t channels = audioData.size();
    bool summed = false;
    static_assert(FilterChannels<T>::capacity >= maxMeterChannels);
    if (path == SignalPath::Plain) {
        filterPlain(*this, src, first, frames);
    } else {
        FilterChannels<T> measured;
        measured.stride = frame::isPlanar<Src> ? 1 : channels;
        measured.frameChannels = channels;
        measured.interleaved = !frame::isPlanar<Src>;
        for (std::size_t c = 0; c < channels; ++c) {
            if (channelMap[c] == Channel::Unused) {
                continue;
            }
            if constexpr (frame::isPlanar<Src>) {
                measured.in[measured.count] = src[c] + first;
            } else {
                measured.in[measured.count] = src + first * channels + c;
            }
            measured.out[measured.count] = audioData[c].data() + audioDataIndex;
            measured.state[measured.count] = &kFilter.state[c];
            measured.channel[measured.count] = c;
            ++measured.count;
        }
        measured.unstored = unstored;
        if (sums != nullptr && measured.count > 0) {
            measured.sums = sums;
            measured.sumLength = samplesIn100ms;
            summed = true;
        }
        if (measured.count > 0) {
            if (path == SignalPath::Avx2) {
                kWeightAvx2(measured, frames, kFilter);
            } else {
                kWeightSse2(measured, frames, kFilter);
            }
        }
    }
    audioDataIndex += frames;
    return summed;
}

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

// Largest sample magnitude of each channel over the call's frames, into
// lastSamplePeaks, raising samplePeaks. Integer magnitudes are taken before
// scaling, so the most negative value counts in full; NaN never counts. With
// `watch` the same pass sets sawNonFinite at a NaN or infinite sample.
template <typename Src>
void Impl::findSamplePeaks(Src src, std::uint64_t frames, bool watch) {
    using T = frame::SampleType<Src>;
    const std::size_t channels = samplePeaks.size();
    auto store = [this](std::size_t c, samplepeak::Magnitude<T> m) {
        double p;
        if constexpr (std::is_floating_point_v<T>) {
            p = static_cast<double>(m);
        } else {
            p = static_cast<double>(m) * frame::scaleOf<T>;
        }
        lastSamplePeaks[c] = p;
        if (p > samplePeaks[c]) {
            samplePeaks[c] = p;
        }
    };
    const auto pass = [&]<bool Watch>() {
        bool bad = false;
        if constexpr (frame::isPlanar<Src>) {
            for (std::size_t c = 0; c < channels; ++c) {
                // With no frames nothing is read, not even the channel pointers.
                const T* in = frames > 0 ? src[c] : nullptr;
                bad = samplepeak::interleavedPeaks<Watch>(in, 1, frames, [&](std::size_t, auto m) { store(c, m); }) ||
                      bad;
            }
        } else {
            bad = samplepeak::interleavedPeaks<Watch>(src, channels, frames, store);
        }
        return bad;
    };
    if (watch && std::is_floating_point_v<T>) {
        sawNonFinite = pass.template operator()<true>() || sawNonFinite;
    } else {
        pass.template operator()<false>();
    }
}

}  // namespace phonalis::detail
