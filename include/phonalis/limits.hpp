#pragma once

// The bounds of what a meter, a programme measurement and the formats built on
// them accept. Every check and every message that states one of these bounds
// is written from these constants.

#include <cstdint>

namespace phonalis {

// Channels of a meter, a file or an array: 1 to 64.
inline constexpr int minChannelCount = 1;
inline constexpr int maxChannelCount = 64;

// Sample rates in Hz: 16 to 2822400 (64 x 44100, the rate of DSD64 as PCM).
inline constexpr long minSampleRate = 16;
inline constexpr long maxSampleRate = 2822400;

// The hop of a programme's momentary and short-term curves: 1 ms to a minute.
inline constexpr std::uint64_t minCurveHopMs = 1;
inline constexpr std::uint64_t maxCurveHopMs = 60000;

// The longest window a meter keeps (Meter::setMaxWindow), (2^64 - 1) /
// maxSampleRate ms: its frame count at the highest rate still fits in 64 bits,
// whatever the meter's own rate.
inline constexpr std::uint64_t longestWindowMs = UINT64_MAX / static_cast<std::uint64_t>(maxSampleRate);
static_assert(longestWindowMs == 6535836193916);

}  // namespace phonalis
