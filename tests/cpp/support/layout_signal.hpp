#pragma once

// One test signal in all eight frame layouts: interleaved and planar float,
// double, 16-bit and 32-bit integer, each type with its own samples.

#include <cstddef>
#include <utility>
#include <vector>

#include "phonalis/types.hpp"

namespace phonalis::test {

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
            case 0: return f32_.interleavedAt(first, channels_);
            case 1: return f32_.planarAt(first);
            case 2: return f64_.interleavedAt(first, channels_);
            case 3: return f64_.planarAt(first);
            case 4: return s16_.interleavedAt(first, channels_);
            case 5: return s16_.planarAt(first);
            case 6: return s32_.interleavedAt(first, channels_);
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

}  // namespace phonalis::test
