#pragma once

// Test signals and helpers shared by the meter tests.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "phonalis/types.hpp"

namespace phonalis::test {

// A mode from its bits, for tables of modes.
inline Mode modeOf(unsigned bits) { return static_cast<Mode>(bits); }

inline constexpr double pi = 3.141592653589793;

// Interleaved sine of `channels` identical channels at `dbfs` peak level.
inline std::vector<float> sine(double dbfs, double seconds, long rate, int channels = 2, double freq = 1000.0,
                               double phase = 0.0) {
    const auto frames = static_cast<std::size_t>(std::llround(seconds * static_cast<double>(rate)));
    const double amplitude = std::pow(10.0, dbfs / 20.0);
    std::vector<float> out(frames * static_cast<std::size_t>(channels));
    for (std::size_t j = 0; j < frames; ++j) {
        const auto v = static_cast<float>(
            amplitude * std::sin(2.0 * pi * freq * static_cast<double>(j) / static_cast<double>(rate) + phase));
        for (int c = 0; c < channels; ++c) {
            out[j * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = v;
        }
    }
    return out;
}

// Interleaved noise, every channel independent, uniformly within +-amplitude.
inline std::vector<float> noise(std::size_t frames, int channels, float amplitude = 0.5f, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> out(frames * static_cast<std::size_t>(channels));
    for (auto& v : out) {
        v = dist(rng);
    }
    return out;
}

inline std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Bit equality of doubles, NaN included.
inline bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace phonalis::test
