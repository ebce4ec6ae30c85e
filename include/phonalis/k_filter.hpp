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

    // Advances channel c by one sample and returns the filtered value.
    double apply(double x, std::size_t c) noexcept {
        State& w = state[c];
        w[4] = w[3];
        w[3] = w[2];
        w[2] = w[1];
        w[1] = w[0];
        w[0] = x - a[1] * w[1] - a[2] * w[2] - a[3] * w[3] - a[4] * w[4];
        return b[0] * w[0] + b[1] * w[1] + b[2] * w[2] + b[3] * w[3] + b[4] * w[4];
    }

    // Replaces subnormal values among w1..w4 of channel c by 0.0.
    void manuallyFTZ(std::size_t c) noexcept;

    std::array<double, 5> b{};
    std::array<double, 5> a{};  // a[0] is 1.0 and never read
    std::vector<State> state;
};

}  // namespace phonalis
