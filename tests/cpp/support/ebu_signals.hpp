#pragma once

// The test signals of EBU Tech 3341 and 3342, synthesised: stereo 1 kHz
// sines, both channels alike, in segments of given peak levels and lengths.

#include <cmath>
#include <cstddef>
#include <vector>

#include "support/signals.hpp"

namespace phonalis::test {

struct ToneSegment {
    double dbfs;  // peak level of the 1 kHz sine; at or below toneSilence, silence
    double seconds;
};

inline constexpr double toneSilence = -1000.0;

// The segments one after the other, each of round(seconds x rate) frames and
// each sine starting at phase 0, interleaved stereo.
inline std::vector<float> ebuProgramme(const std::vector<ToneSegment>& segments, long rate) {
    std::vector<float> out;
    for (const ToneSegment& s : segments) {
        const auto frames = static_cast<std::size_t>(std::lround(s.seconds * static_cast<double>(rate)));
        if (s.dbfs <= toneSilence) {
            out.insert(out.end(), 2 * frames, 0.0f);
        } else {
            const std::vector<float> part = sine(s.dbfs, static_cast<double>(frames) / static_cast<double>(rate), rate);
            out.insert(out.end(), part.begin(), part.end());
        }
    }
    return out;
}

}  // namespace phonalis::test
