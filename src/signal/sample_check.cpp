#include "phonalis/sample_check.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <type_traits>
#include <variant>

namespace phonalis {

namespace {

// A float or double is NaN or infinite exactly when all its exponent bits are
// set. Testing the bits, rather than calling isfinite with an early exit,
// lets a run of values be tested with one OR over vector lanes; only a run
// that holds a bad value is searched value by value.
template <typename T>
struct Bits;
template <>
struct Bits<float> {
    using type = std::uint32_t;
    static constexpr type exponent = 0x7F800000u;
};
template <>
struct Bits<double> {
    using type = std::uint64_t;
    static constexpr type exponent = 0x7FF0000000000000u;
};

template <typename T>
inline bool nonFinite(T x) noexcept {
    using B = Bits<T>;
    return (std::bit_cast<typename B::type>(x) & B::exponent) == B::exponent;
}

// Values tested together before the OR is looked at.
constexpr std::size_t runLength = 256;

// Index of the first non-finite value among x[0..n), or n.
template <typename T>
std::uint64_t firstNonFinite(const T* x, std::uint64_t n) noexcept {
    std::uint64_t start = 0;
    while (start < n) {
        const std::uint64_t length = std::min<std::uint64_t>(runLength, n - start);
        const T* run = x + start;
        bool any = false;
        for (std::uint64_t k = 0; k < length; ++k) {
            any |= nonFinite(run[k]);
        }
        if (any) {
            for (std::uint64_t k = 0;; ++k) {
                if (nonFinite(run[k])) {
                    return start + k;
                }
            }
        }
        start += length;
    }
    return n;
}

template <typename T>
std::uint64_t firstBadFrame(const T* src, std::uint64_t frames, std::size_t channels) noexcept {
    return firstNonFinite(src, frames * channels) / channels;
}

// Each channel is searched only up to the earliest bad frame found so far.
template <typename T>
std::uint64_t firstBadFrame(const T* const* src, std::uint64_t frames, std::size_t channels) noexcept {
    std::uint64_t first = frames;
    for (std::size_t c = 0; c < channels && first > 0; ++c) {
        first = firstNonFinite(src[c], first);
    }
    return first;
}

}  // namespace

std::uint64_t firstNonFiniteFrame(FrameData data, std::uint64_t frames, int channels) {
    if (frames == 0 || channels <= 0) {
        return frames;
    }
    return std::visit(
        [&](auto src) -> std::uint64_t {
            using Src = decltype(src);
            using T = std::remove_cv_t<std::remove_pointer_t<std::remove_cv_t<std::remove_pointer_t<Src>>>>;
            if constexpr (std::is_floating_point_v<T>) {
                return firstBadFrame(src, frames, static_cast<std::size_t>(channels));
            } else {
                return frames;
            }
        },
        data);
}

}  // namespace phonalis
