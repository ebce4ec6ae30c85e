#pragma once

// One test signal in all eight frame layouts: interleaved and planar float,
// double, 16-bit and 32-bit integer, each type with its own samples.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <variant>
#include <vector>

#include "phonalis/types.hpp"

namespace phonalis::test {

// The frame layouts by their index in FrameData.
enum Layout : std::size_t {
    InterleavedFloat = 0,
    PlanarFloat = 1,
    InterleavedDouble = 2,
    PlanarDouble = 3,
    InterleavedInt16 = 4,
    PlanarInt16 = 5,
    InterleavedInt32 = 6,
    PlanarInt32 = 7,
};
inline constexpr std::size_t layoutCount = 8;
static_assert(std::variant_size_v<FrameData> == layoutCount);

inline constexpr bool isPlanar(std::size_t layout) { return layout % 2 == 1; }

class LayoutSignal {
public:
    // Interleaved samples of `channels` channels per type, all of one length.
    LayoutSignal(std::size_t channels, std::vector<float> f32, std::vector<double> f64, std::vector<short> s16,
                 std::vector<int> s32)
        : channels_(channels),
          frames_(f32.size() / channels),
          f32_(std::move(f32)),
          f64_(std::move(f64)),
          s16_(std::move(s16)),
          s32_(std::move(s32)) {
        f32_.split(channels_, frames_);
        f64_.split(channels_, frames_);
        s16_.split(channels_, frames_);
        s32_.split(channels_, frames_);
    }

    std::size_t frames() const noexcept { return frames_; }
    std::size_t channels() const noexcept { return channels_; }
    const std::vector<float>& f32() const noexcept { return f32_.interleaved; }

    // The frames from `first` on, in layout `layout` (the FrameData index).
    // A planar view stays valid until the next call of view().
    FrameData view(std::size_t layout, std::size_t first) const {
        switch (layout) {
            case InterleavedFloat: return f32_.interleavedAt(first, channels_);
            case PlanarFloat: return f32_.planarAt(first);
            case InterleavedDouble: return f64_.interleavedAt(first, channels_);
            case PlanarDouble: return f64_.planarAt(first);
            case InterleavedInt16: return s16_.interleavedAt(first, channels_);
            case PlanarInt16: return s16_.planarAt(first);
            case InterleavedInt32: return s32_.interleavedAt(first, channels_);
            default: return s32_.planarAt(first);
        }
    }

private:
    template <typename T>
    struct Store {
        std::vector<T> interleaved;
        std::vector<std::vector<T>> planar;
        mutable std::vector<const T*> pointers;

        explicit Store(std::vector<T> samples) : interleaved(std::move(samples)) {}

        void split(std::size_t channels, std::size_t frames) {
            planar.assign(channels, std::vector<T>(frames));
            pointers.assign(channels, nullptr);
            for (std::size_t j = 0; j < frames; ++j) {
                for (std::size_t c = 0; c < channels; ++c) {
                    planar[c][j] = interleaved[j * channels + c];
                }
            }
        }
        FrameData interleavedAt(std::size_t first, std::size_t channels) const {
            return FrameData{static_cast<const T*>(interleaved.data() + first * channels)};
        }
        FrameData planarAt(std::size_t first) const {
            for (std::size_t c = 0; c < planar.size(); ++c) {
                pointers[c] = planar[c].data() + first;
            }
            return FrameData{static_cast<const T* const*>(pointers.data())};
        }
    };

    std::size_t channels_;
    std::size_t frames_;
    Store<float> f32_;
    Store<double> f64_;
    Store<short> s16_;
    Store<int> s32_;
};

// Values of [-1, 1] (or any, NaN and infinities included) in every layout:
// float and double as they are; 16 and 32-bit PCM at full scale, clamped to
// [-1, 1], a non-finite value as 0.5.
inline LayoutSignal layoutSignal(const std::vector<double>& v, std::size_t channels) {
    std::vector<float> f32(v.size());
    std::vector<short> s16(v.size());
    std::vector<int> s32(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        f32[i] = static_cast<float>(v[i]);
        const double finite = std::isfinite(v[i]) ? std::clamp(v[i], -1.0, 1.0) : 0.5;
        s16[i] = static_cast<short>(std::lround(finite * 32767.0));
        s32[i] = static_cast<int>(std::llround(finite * 2147483647.0));
    }
    return LayoutSignal(channels, std::move(f32), v, std::move(s16), std::move(s32));
}

}  // namespace phonalis::test
