// Synthesised EBU Tech 3341 (loudness) and Tech 3342 (loudness range) test
// signals: 1 kHz stereo sines whose expected readings the documents give.

#include <gtest/gtest.h>

#include <phonalis/phonalis.hpp>

#include "support/ebu_signals.hpp"

namespace {

using phonalis::Mode;
using phonalis::detail::Meter;

// Each tone programme is built in memory, run through a fresh stereo meter in one call, and a
// single reading is compared with its expected value. Integrated loudness and loudness range are
// each checked with and without the histogram flag, under the same tolerance.
constexpr long rate = 48000;

std::vector<float> program(const std::vector<phonalis::test::ToneSegment>& segments) {
    return phonalis::test::ebuProgramme(segments, rate);
}

// The samples are interleaved stereo, so the frame count is half the vector's size. `query` picks
// the reading, which `mode` must enable.
double measure(const std::vector<float>& audio, Mode mode, double (Meter::*query)() const) {
    Meter m(2, rate, mode);
    m.addFrames(audio.data(), audio.size() / 2);
    return (m.*query)();
}

struct LoudnessCase {
    const char* name;
    std::vector<float> audio;
    // LUFS in the loudness table, but a difference in LU in the range table.
    double expected;
};

TEST(EbuTech3341, IntegratedLoudnessWithinATenth) {
    // Case 3 depends on the relative gate: averaging in the 20 s at -36 would read about -24.2,
    // outside the tolerance.
    const LoudnessCase cases[] = {
        {"case 1: -23 dBFS", program({{-23.0, 20.0}}), -23.0},
        {"case 2: -33 dBFS", program({{-33.0, 20.0}}), -33.0},
        {"case 3: -36/-23/-36", program({{-36.0, 10.0}, {-23.0, 60.0}, {-36.0, 10.0}}), -23.0},
        {"case 4: -72/-36/-23/-36/-72",
         program({{-72.0, 10.0}, {-36.0, 10.0}, {-23.0, 60.0}, {-36.0, 10.0}, {-72.0, 10.0}}), -23.0},
    };
    for (const auto& c : cases) {
        for (Mode mode : {Mode::Global, Mode::Global | Mode::Histogram}) {
            EXPECT_NEAR(measure(c.audio, mode, &Meter::loudnessGlobal), c.expected, 0.1) << c.name;
        }
    }
}

TEST(EbuTech3341, MomentaryAndShortTermOfASteadyTone) {
    const auto tone = program({{-23.0, 20.0}});
    EXPECT_NEAR(measure(tone, Mode::Shortterm, &Meter::loudnessMomentary), -23.0, 0.1);
    EXPECT_NEAR(measure(tone, Mode::Shortterm, &Meter::loudnessShortterm), -23.0, 0.1);
}

TEST(EbuTech3342, LoudnessRangeWithinTheTolerance) {
    // In case 4 the relative gate, 20 LU below a mean of about -26.7, drops the -50 parts, leaving
    // -35 to -20, or 15 LU.
    const LoudnessCase cases[] = {
        {"case 1: -20/-30", program({{-20.0, 20.0}, {-30.0, 20.0}}), 10.0},
        {"case 2: -20/-15", program({{-20.0, 20.0}, {-15.0, 20.0}}), 5.0},
        {"case 3: -40/-20", program({{-40.0, 20.0}, {-20.0, 20.0}}), 20.0},
        {"case 4: -50/-35/-20/-35/-50",
         program({{-50.0, 20.0}, {-35.0, 20.0}, {-20.0, 20.0}, {-35.0, 20.0}, {-50.0, 20.0}}), 15.0},
    };
    for (const auto& c : cases) {
        for (Mode mode : {Mode::Range, Mode::Range | Mode::Histogram}) {
            EXPECT_NEAR(measure(c.audio, mode, &Meter::loudnessRange), c.expected, 1.0) << c.name;
        }
    }
}

}  // namespace
