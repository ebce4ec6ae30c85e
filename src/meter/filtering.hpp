#pragma once

// K-weighting of incoming frames into the meter's per-channel rings, and
// sample peaks into its record, through the kernels of src/signal. One
// template each, instantiated for the eight frame layouts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "meter/impl.hpp"
#include "signal/frame_access.hpp"
#include "signal/k_weighting_simd.hpp"
#include "signal/sample_peaks.hpp"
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
