// EBU Tech 3341 test signals, synthesised, read by the programme measurement
// as a file-based meter reads them: cases 1 and 2 (steady tones), 9 and 12
// (short-term and momentary loudness constant over alternating levels), 10
// and 13 (the maximum short-term and momentary loudness of a tone placed at
// any offset from the start).

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <phonalis/phonalis.hpp>

#include "support/ebu_signals.hpp"

namespace {

using phonalis::ProgrammeMeter;
using phonalis::ProgrammeOptions;
using phonalis::ProgrammeResult;

using Segment = phonalis::test::ToneSegment;
constexpr double silence = phonalis::test::toneSilence;

std::vector<float> program(const std::vector<Segment>& segments, long rate) {
    return phonalis::test::ebuProgramme(segments, rate);
}

ProgrammeResult measure(const std::vector<float>& audio, long rate, bool curves = false) {
    ProgrammeOptions options;
    options.curves = curves;
    ProgrammeMeter p(2, rate, options);
    p.addFrames(audio.data(), audio.size() / 2);
    return p.result();
}

const long rates[] = {48000, 44100};

TEST(EbuTech3341Programme, SteadyTonesCases1And2) {
    for (long rate : rates) {
        for (double level : {-23.0, -33.0}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(level) + " dBFS");
            const ProgrammeResult r = measure(program({{level, 20.0}}, rate), rate);
            EXPECT_NEAR(r.integratedLufs, level, 0.1);
            EXPECT_NEAR(r.maxMomentaryLufs, level, 0.1);
            EXPECT_NEAR(r.maxShorttermLufs, level, 0.1);
        }
    }
}

// Case 9: -20 dBFS for 1.34 s and -30 dBFS for 1.66 s, five times: every 3 s
// window holds the same energy, S = -23.0 after the first 3 s. Case 12: -20
// dBFS for 0.18 s and -30 dBFS for 0.22 s, 25 times: M = -23.0 after 1 s.
TEST(EbuTech3341Programme, ConstantShortTermAndMomentaryCases9And12) {
    for (long rate : rates) {
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        std::vector<Segment> case9;
        for (int i = 0; i < 5; ++i) {
            case9.push_back({-20.0, 1.34});
            case9.push_back({-30.0, 1.66});
        }
        const ProgrammeResult s = measure(program(case9, rate), rate, true);
        EXPECT_NEAR(s.maxShorttermLufs, -23.0, 0.1);
        for (std::size_t i = 0; i < s.curves->times.size(); ++i) {
            if (s.curves->times[i] >= 3.0) {
                EXPECT_NEAR(s.curves->shortterm[i], -23.0, 0.1) << "at " << s.curves->times[i] << " s";
            }
        }
        std::vector<Segment> case12;
        for (int i = 0; i < 25; ++i) {
            case12.push_back({-20.0, 0.18});
            case12.push_back({-30.0, 0.22});
        }
        const ProgrammeResult m = measure(program(case12, rate), rate, true);
        for (std::size_t i = 0; i < m.curves->times.size(); ++i) {
            if (m.curves->times[i] >= 1.0) {
                EXPECT_NEAR(m.curves->momentary[i], -23.0, 0.1) << "at " << m.curves->times[i] << " s";
            }
        }
    }
}

// Offsets in milliseconds: those of the twenty files of the test set and two
// that fall between the slices of a millisecond.
std::vector<double> offsets(double step) {
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
        ms.push_back(step * i);
    }
    ms.push_back(7.0);
    ms.push_back(137.0);
    return ms;
}

// Case 13: i x 20 ms of silence, 400 ms of tone at -23 dBFS, 1 s of silence.
TEST(EbuTech3341Programme, MaxMomentaryAtAnyOffsetCase13) {
    for (long rate : rates) {
        for (double offset : offsets(20.0)) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, offset " + std::to_string(offset) + " ms");
            const auto audio = program({{silence, offset / 1000.0}, {-23.0, 0.4}, {silence, 1.0}}, rate);
            EXPECT_NEAR(measure(audio, rate).maxMomentaryLufs, -23.0, 0.02);
        }
    }
}

// Case 10: i x 150 ms of silence, 3 s of tone at -23 dBFS, 1 s of silence.
TEST(EbuTech3341Programme, MaxShortTermAtAnyOffsetCase10) {
    for (long rate : rates) {
        for (double offset : offsets(150.0)) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, offset " + std::to_string(offset) + " ms");
            const auto audio = program({{silence, offset / 1000.0}, {-23.0, 3.0}, {silence, 1.0}}, rate);
            EXPECT_NEAR(measure(audio, rate).maxShorttermLufs, -23.0, 0.02);
        }
    }
}

}  // namespace
