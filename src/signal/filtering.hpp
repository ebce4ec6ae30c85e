#pragma once

// K-weighting of incoming frames into the per-channel rings, and sample peaks.
// One template each, instantiated for the eight frame layouts.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "meter/impl.hpp"
#include "signal/frame_access.hpp"
#include "signal/k_weighting_simd.hpp"
#include "signal/signal_path.hpp"

namespace phonalis::detail {

// The plain filter loop: channel by channel, the recursion on local copies of
// the filter's state and coefficients for the length of the run, the same
// arithmetic as KFilter::apply without a round trip through memory per sample.
template <typename Src>
void filterPlain(Impl& m, Src src, std::uint64_t first, std::uint64_t frames) {
    const std::size_t channels = m.audioData.size();
    const KFilter& kFilter = m.kFilter;
    const double a1 = kFilter.a[1], a2 = kFilter.a[2], a3 = kFilter.a[3], a4 = kFilter.a[4];
    const double b0 = kFilter.b[0], b1 = kFilter.b[1], b2 = kFilter.b[2], b3 = kFilter.b[3], b4 = kFilter.b[4];
    for (std::size_t c = 0; c < channels; ++c) {
        if (m.channelMap[c] == Channel::Unused) {
            continue;
        }
        KFilter::State& state = m.kFilter.state[c];
        double w0 = state[0], w1 = state[1], w2 = state[2], w3 = state[3], w4 = state[4];
        double* out = m.audioData[c].data() + m.audioDataIndex;
        for (std::uint64_t j = 0; j < frames; ++j) {
            const double x = frame::scaled(frame::sampleAt(src, channels, c, first + j));
            w4 = w3;
            w3 = w2;
            w2 = w1;
            w1 = w0;
            w0 = x - a1 * w1 - a2 * w2 - a3 * w3 - a4 * w4;
            const double y = b0 * w0 + b1 * w1 + b2 * w2 + b3 * w3 + b4 * w4;
            out[j] = y * y;
        }
        state = {w0, w1, w2, w3, w4};
    }
}

// Filters `frames` frames from frame `first` of every measured channel and
// stores the squares at the ring position audioDataIndex onwards. On the
// vector paths the measured channels, in channel order, share the lanes of
// vector registers and advance together; unused channels are left out.
template <typename Src>
void Impl::filter(Src src, std::uint64_t first, std::uint64_t frames) {
    using T = frame::SampleType<Src>;
    const SignalPath path = signalPath();
    const std::size_t channels = audioData.size();
    if (path == SignalPath::Plain || channels > FilterChannels<T>::capacity) {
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
        if (measured.count > 0) {
            if (path == SignalPath::Avx2) {
                kWeightAvx2(measured, frames, kFilter);
            } else {
                kWeightSse2(measured, frames, kFilter);
            }
        }
    }
    audioDataIndex += frames;
}

// Largest sample magnitude of each channel over the call's frames, into
// lastSamplePeaks, raising samplePeaks. Integer magnitudes are taken before
// scaling, so the most negative value counts in full; NaN never counts.
template <typename Src>
void Impl::findSamplePeaks(Src src, std::uint64_t frames) {
    using T = frame::SampleType<Src>;
    const std::size_t channels = samplePeaks.size();
    for (std::size_t c = 0; c < channels; ++c) {
        double p = 0.0;
        if constexpr (std::is_floating_point_v<T>) {
            T m = 0;
            for (std::uint64_t j = 0; j < frames; ++j) {
                const T v = std::fabs(frame::sampleAt(src, channels, c, j));
                if (v > m) {
                    m = v;
                }
            }
            p = static_cast<double>(m);
        } else {
            std::int64_t m = 0;
            for (std::uint64_t j = 0; j < frames; ++j) {
                const std::int64_t v = std::llabs(static_cast<std::int64_t>(frame::sampleAt(src, channels, c, j)));
                if (v > m) {
                    m = v;
                }
            }
            p = static_cast<double>(m) * frame::scaleOf<T>;
        }
        lastSamplePeaks[c] = p;
        if (p > samplePeaks[c]) {
            samplePeaks[c] = p;
        }
    }
}

}  // namespace phonalis::detail
