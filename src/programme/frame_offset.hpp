/*
 * Resolves the sample type and layout held in a FrameData by visiting it, then either moves its
 * start or checks its pointers. Interleaved data needs only pointer arithmetic, while planar data
 * goes through the caller's PlanarPointers. requireSamples belongs before the first offsetFrames,
 * which reads the channel pointers unchecked.
 */
#pragma once

// FrameData that starts `first` frames into the caller's samples, for feeding
// one call's frames in pieces. Planar layouts need an array of moved channel
// pointers, kept in `PlanarPointers` for as long as the piece is read.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

#include "phonalis/types.hpp"

namespace phonalis::detail {

// One array per sample type, reused by every planar piece: forming a new piece overwrites the
// pointers of the previous one, so a piece must be used up before the next is formed.
struct PlanarPointers {
    std::array<const float*, maxChannelCount> f32{};
    std::array<const double*, maxChannelCount> f64{};
    std::array<const short*, maxChannelCount> i16{};
    std::array<const int*, maxChannelCount> i32{};

    template <typename T>
    std::array<const T*, maxChannelCount>& of() noexcept {
        if constexpr (std::is_same_v<T, float>) {
            return f32;
        } else if constexpr (std::is_same_v<T, double>) {
            return f64;
        } else if constexpr (std::is_same_v<T, short>) {
            return i16;
        } else {
            return i32;
        }
    }
};

template <typename T>
FrameData offsetFrames(const T* data, std::uint64_t first, int channels, PlanarPointers&) noexcept {
    // Interleaved frames hold one sample per channel, so frame 4410 of stereo data starts at
    // sample 8820.
    return data + first * static_cast<std::uint64_t>(channels);
}

template <typename T>
FrameData offsetFrames(const T* const* data, std::uint64_t first, int channels, PlanarPointers& planar) noexcept {
    auto& moved = planar.of<T>();
    for (int c = 0; c < channels; ++c) {
        // Within one channel a frame is one sample, so each pointer moves by `first` alone. The
        // caller's own pointer array is left untouched.
        moved[static_cast<std::size_t>(c)] = data[c] + first;
    }
    return static_cast<const T* const*>(moved.data());
}

inline FrameData offsetFrames(FrameData data, std::uint64_t first, int channels, PlanarPointers& planar) noexcept {
    // The type of `p` picks the interleaved or the planar overload above.
    return std::visit([&](auto p) { return offsetFrames(p, first, channels, planar); }, data);
}

// Null pointers are refused before any piece is formed from them.
inline void requireSamples(const char* operation, FrameData data, std::uint64_t frames, int channels) {
    // A call without frames reads nothing, so null pointers are accepted with it.
    if (frames == 0) {
        return;
    }
    std::visit(
        [&](auto p) {
            const auto refuse = [&](const std::string& what) {
                throw std::invalid_argument(std::string(operation) + ": " + what + " is null, with frames = " +
                                            std::to_string(frames));
            };
            if (p == nullptr) {
                // With one pointer level removed, planar data still leaves a pointer and
                // interleaved data leaves a sample type.
                refuse(std::is_pointer_v<std::remove_cv_t<std::remove_pointer_t<decltype(p)>>>
                           ? "the array of channel pointers"
                           : "the sample pointer");
            }
            if constexpr (std::is_pointer_v<std::remove_cv_t<std::remove_pointer_t<decltype(p)>>>) {
                for (int c = 0; c < channels; ++c) {
                    if (p[c] == nullptr) {
                        refuse("the sample pointer of channel " + std::to_string(c));
                    }
                }
            }
        },
        data);
}

}  // namespace phonalis::detail
