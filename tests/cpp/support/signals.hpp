#pragma once

// Test signals and the small helpers the C++ tests share.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "phonalis/meter.hpp"
#include "phonalis/types.hpp"

namespace phonalis::test {

inline constexpr double inf = std::numeric_limits<double>::infinity();
inline constexpr double minusInfinity = -inf;
inline constexpr double nan = std::numeric_limits<double>::quiet_NaN();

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

// The bits of a double as a number, for a failure that shows them.
inline std::string bitsOf(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return std::to_string(b);
}

// Interleaved frames, as many channels as the meter has, in one call; returns
// the number of frames.
inline std::uint64_t feed(detail::Meter& m, const std::vector<float>& interleaved) {
    const std::uint64_t frames = interleaved.size() / static_cast<std::size_t>(m.getChannels());
    m.addFrames(interleaved.data(), frames);
    return frames;
}

// The meter's true peak of interleaved `samples` in dBTP, after `silence`
// frames of silence (which put the meter's ring at another position for each
// frame).
template <typename T>
double truePeakDbtp(const std::vector<T>& samples, int channels, long rate, std::size_t silence = 0) {
    detail::Meter meter(channels, rate, Mode::TruePeak);
    const auto ch = static_cast<std::size_t>(channels);
    if (silence > 0) {
        const std::vector<T> zeros(silence * ch, T(0));
        meter.addFrames(FrameData(static_cast<const T*>(zeros.data())), silence);
    }
    meter.addFrames(FrameData(static_cast<const T*>(samples.data())), samples.size() / ch);
    return 20.0 * std::log10(meter.truePeak());
}

// Labels joined by commas.
inline std::string joined(const std::vector<std::string>& labels) {
    std::string text;
    for (const std::string& l : labels) {
        text += (text.empty() ? "" : ",") + l;
    }
    return text;
}

// Call sizes: `pattern` repeated until `total` frames are used up, the last
// one cut short.
inline std::vector<std::size_t> calls(const std::vector<std::size_t>& pattern, std::size_t total) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0, used = 0; used < total; ++i) {
        out.push_back(std::min(pattern[i % pattern.size()], total - used));
        used += out.back();
    }
    return out;
}

}  // namespace phonalis::test
