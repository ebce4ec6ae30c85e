#pragma once

#include <cstdint>
#include <stdexcept>
#include <variant>

#include "phonalis/limits.hpp"

namespace phonalis {

// The measurements a meter performs. Each enumerator carries its own bit and
// the bits of what it depends on; a feature is on when all of its bits are set
// (see hasMode).
enum class Mode : std::uint8_t {
    Momentary = 0x01,
    Shortterm = 0x03,
    Global = 0x05,
    Range = 0x09,
    SamplePeak = 0x10,
    TruePeak = 0x30,
    Histogram = 0x40,
};

constexpr Mode operator|(Mode a, Mode b) noexcept {
    return static_cast<Mode>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}

constexpr Mode operator&(Mode a, Mode b) noexcept {
    return static_cast<Mode>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}

// True when every bit of `feature` is present in `mode`.
constexpr bool hasMode(Mode mode, Mode feature) noexcept {
    return (mode & feature) == feature;
}

// The role of one input channel; it decides the channel's weight. Any 8-bit
// value is a valid role: codes outside the table weigh 1.0.
enum class Channel : std::uint8_t {
    Unused = 0,
    Left = 1,
    Right = 2,
    Center = 3,
    LeftSurround = 4,
    RightSurround = 5,
    DoubleWeight = 6,
    UnitWeightA = 7,
    UnitWeightB = 8,
    SurroundWeightA = 9,
    SurroundWeightB = 10,
    SurroundWeightC = 11,
    SurroundWeightD = 12,
};

// An integer checked against [Min, Max] when it is built, so that a meter
// never holds an unchecked channel count or sample rate.
template <typename T, T Min, T Max>
class BoundNaturalInteger {
public:
    BoundNaturalInteger(T v) : v_(v) {  // NOLINT: implicit by design
        if (v < Min || v > Max) {
            throw std::domain_error("Requested value not within allowed range");
        }
    }
    constexpr T value() const noexcept { return v_; }

private:
    T v_;
};

using ChannelCount = BoundNaturalInteger<int, minChannelCount, maxChannelCount>;
using SampleRate = BoundNaturalInteger<long, minSampleRate, maxSampleRate>;

// Borrowed sample pointers for one ingestion call. The alternative's index is
// the layout: interleaved and planar float, double, 16-bit and 32-bit integer.
using FrameData = std::variant<const float*, const float* const*, const double*, const double* const*,
                               const short*, const short* const*, const int*, const int* const*>;

}  // namespace phonalis
