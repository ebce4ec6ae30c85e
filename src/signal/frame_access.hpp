#pragma once

// The one place that turns a FrameData alternative into "sample c of frame j",
// scaled to full scale 1.0.

#include <cstddef>
#include <cstdint>

namespace phonalis::frame {

// Interleaved: frames one after another, channel c of frame j at j * channels + c.
template <typename T>
inline T sampleAt(const T* src, std::size_t channels, std::size_t c, std::size_t j) noexcept {
    return src[j * channels + c];
}

// Planar: one array per channel.
template <typename T>
inline T sampleAt(const T* const* src, std::size_t, std::size_t c, std::size_t j) noexcept {
    return src[c][j];
}

// The sample type behind a layout pointer.
template <typename Src>
struct SampleTypeOf;
template <typename T>
struct SampleTypeOf<const T*> {
    using type = T;
};
template <typename T>
struct SampleTypeOf<const T* const*> {
    using type = T;
};
template <typename Src>
using SampleType = typename SampleTypeOf<Src>::type;

template <typename Src>
inline constexpr bool isPlanar = false;
template <typename T>
inline constexpr bool isPlanar<const T* const*> = true;

// Scaling to full scale 1.0: integers by 2^-15 and 2^-31, floats unchanged.
inline double scaled(float x) noexcept { return static_cast<double>(x); }
inline double scaled(double x) noexcept { return x; }
inline double scaled(short x) noexcept { return static_cast<double>(x) * 3.0517578125e-05; }
inline double scaled(int x) noexcept { return static_cast<double>(x) * 4.656612873077393e-10; }

// Full-scale factor of a sample type, for magnitudes found before scaling.
template <typename T>
inline constexpr double scaleOf = 1.0;
template <>
inline constexpr double scaleOf<short> = 3.0517578125e-05;
template <>
inline constexpr double scaleOf<int> = 4.656612873077393e-10;

}  // namespace phonalis::frame
