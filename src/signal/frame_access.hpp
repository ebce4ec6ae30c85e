#pragma once

// The one place that turns a FrameData alternative into "sample c of frame j",
// scaled to full scale 1.0.

#include <cstddef>
#include <cstdint>
#include <type_traits>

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

// Internal linkage: the kernels built for one instruction set each include
// this file, and no copy built for one may stand in for another at link time.
namespace {

// A sample in single precision, as every true-peak path takes it: a float as
// it is (not through double, which under denormals-are-zero would flush a
// subnormal float), a double rounded, integers scaled in double precision and
// rounded.
template <typename T>
inline float singlePrecision(T x) noexcept {
    if constexpr (std::is_same_v<T, float>) {
        return x;
    } else if constexpr (std::is_same_v<T, double>) {
        return static_cast<float>(x);
    } else {
        return static_cast<float>(static_cast<double>(x) * scaleOf<T>);
    }
}

}  // namespace

}  // namespace phonalis::frame
