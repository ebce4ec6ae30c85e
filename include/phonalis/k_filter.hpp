#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "phonalis/export.hpp"

namespace phonalis {

// The K-weighting pre-filter of ITU-R BS.1770: a high-frequency shelf and a
// high-pass, designed for the sample rate by the bilinear transform and run as
// one fourth-order direct-form-II recursion per channel. The coefficient
// formulas and their evaluation order fix the output to the last bit.
class PHONALIS_API KFilter {
public:
    // The delay values w0..w4 of one channel; w0 is the newest.
    using State = std::array<double, 5>;

    // The two second-order stages before they are multiplied together.
    struct Stages {
        double p0, p1, p2, q1, q2;  // shelf: (p0 + p1 z^-1 + p2 z^-2) / (1 + q1 z^-1 + q2 z^-2)
        double s1, s2;              // high-pass: (1 - 2 z^-1 + z^-2) / (1 + s1 z^-1 + s2 z^-2)
    };

    KFilter(double sampleRate, std::uint32_t channels);

    static Stages designStages(double sampleRate);

    // One step of the recursion: shifts the delay values w of a channel, feeds
    // x in and returns the filtered value. Every plain loop runs this step.
    static double step(double x, State& w, const std::array<double, 5>& a, const std::array<double, 5>& b) noexcept {
        w[4] = w[3];
        w[3] = w[2];
        w[2] = w[1];
        w[1] = w[0];
        w[0] = x - a[1] * w[1] - a[2] * w[2] - a[3] * w[3] - a[4] * w[4];
        return b[0] * w[0] + b[1] * w[1] + b[2] * w[2] + b[3] * w[3] + b[4] * w[4];
    }

    // Advances channel c by one sample and returns the filtered value.
    double apply(double x, std::size_t c) noexcept { return step(x, state[c], a, b); }

    // Replaces subnormal values among w1..w4 of channel c by 0.0.
    void manuallyFTZ(std::size_t c) noexcept;

    std::array<double, 5> b{};
    std::array<double, 5> a{};  // a[0] is 1.0 and never read
    std::vector<State> state;
};

// Stability of the design. The formulas above give coefficients at every rate,
// but below 3364 Hz the shelf's corner lies above half the sample rate and at
// most such rates a stage has a pole on or outside the unit circle: its output
// then grows without bound and every loudness read from it is meaningless.
// The meter accepts every rate from 16 to 2822400 Hz and does not check this;
// callers that take a rate from a user or a file check it here first.

// True when both stages designed for `sampleRate` have their poles strictly
// inside the unit circle (for a stage 1 + c1 z^-1 + c2 z^-2: |c2| < 1 and
// |c1| < 1 + c2). False for rates outside 16 to 2822400 Hz, which no meter
// accepts.
PHONALIS_API bool kWeightingStable(long sampleRate) noexcept;

// Every rate from this one up to 2822400 Hz gives a stable design (a search
// over every rate in that range found 3363 Hz the highest unstable one).
// Below it stable and unstable rates alternate.
inline constexpr long kWeightingStableFrom = 3364;

// Throws std::invalid_argument "the K-weighting filter is unstable at <rate>
// Hz; resample to at least 3364 Hz" when the design at `sampleRate` is
// unstable, and "the sample rate <rate> Hz is outside the range 16 to 2822400
// Hz" for a rate no meter accepts.
PHONALIS_API void requireStableKWeighting(long sampleRate);

}  // namespace phonalis
