/*
 * Checks the choice of a gain from measured figures and the writing of samples with a gain. The
 * first test gives normalisationGain hand-made results, so it involves no audio. The others run
 * applyGain on buffers and judge what it wrote, by measuring the true peak again or by comparing
 * samples with expected values. The gain it returns can be lower than the one asked for.
 */
#include "phonalis/normalisation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "phonalis/meter.hpp"
#include "support/signals.hpp"

namespace phonalis {
namespace {

using test::inf;

ProgrammeResult measured(double integrated, double truePeakDbtp, bool tooShort = false) {
    ProgrammeResult r;
    r.integratedLufs = integrated;
    r.truePeakDbtp = truePeakDbtp;
    r.tooShort = tooShort;
    return r;
}

struct GainCase {
    ProgrammeResult measured;
    double target;
    std::optional<double> ceiling;
    double gainDb;
    bool limited;
    bool unchanged;
};

TEST(NormalisationGain, ReachesTheTargetUnderTheCeiling) {
    // In the third case the ceiling leaves -1 - (-3) = 2 dB of the 7 dB wanted, so the gain is 2
    // and limited is set; without a ceiling the same figures get all 7 dB.
    const std::vector<GainCase> cases = {
        {measured(-18.0, -6.0), -23.0, -1.0, -5.0, false, false},
        {measured(-30.0, -12.0), -23.0, -1.0, 7.0, false, false},
        {measured(-30.0, -3.0), -23.0, -1.0, 2.0, true, false},    // 7 dB would put the peak at +4 dBTP
        {measured(-30.0, -8.0), -23.0, -1.0, 7.0, false, false},   // exactly at the ceiling: not lowered
        {measured(-30.0, -3.0), -23.0, std::nullopt, 7.0, false, false},
        {measured(-inf, -inf), -23.0, -1.0, 0.0, false, true},     // silence
        {measured(-20.0, -6.0, true), -23.0, -1.0, 0.0, false, true},  // too short
    };
    for (const GainCase& c : cases) {
        const NormalisationGain g = normalisationGain(c.measured, c.target, c.ceiling);
        EXPECT_EQ(g.gainDb, c.gainDb) << c.measured.integratedLufs << " " << c.measured.truePeakDbtp;
        EXPECT_EQ(g.limited, c.limited);
        EXPECT_EQ(g.unchanged, c.unchanged);
    }
}

using test::truePeakDbtp;

TEST(ApplyGain, TheWrittenSamplesNeverExceedTheCeiling) {
    // Noise with clicks: the true peak sits well above the sample peak.
    std::vector<float> in = test::noise(48000, 2, 0.3f, 7);
    // The step is odd, so in interleaved stereo the clicks alternate between channels: index 0
    // gets -0.97 on the first, index 4001 gets 0.97 on the second.
    for (std::size_t i = 0; i < in.size(); i += 4001) {
        in[i] = (i / 4001) % 2 ? 0.97f : -0.97f;
    }
    const double before = truePeakDbtp(in, 2, 48000);
    int lowered = 0;
    for (const double ceiling : {-1.0, -0.1, -3.0, 0.0}) {
        // Aim the gain straight at the ceiling: the rounding of the output lifts some peaks.
        const double gainDb = ceiling - before;
        std::vector<float> out(in.size());
        const double applied = applyGain(FrameData(in.data()), 48000, 2, 48000L, gainDb, ceiling, out.data());
        EXPECT_LE(truePeakDbtp(out, 2, 48000), ceiling);
        EXPECT_LE(applied, gainDb);
        EXPECT_NEAR(applied, gainDb, 1e-6);
        // Counts the ceilings that made applyGain return less than asked; with none, the loop
        // would pass without ever exercising that path.
        lowered += applied < gainDb;
    }
    EXPECT_GT(lowered, 0) << "no case needed the check of the written samples";
}

TEST(ApplyGain, WritesEveryLayoutInterleavedAtFullScale) {
    const std::vector<short> pcm = {-32768, 16384, 1, -1, 0, 32767};
    std::vector<double> out(pcm.size());
    const double applied = applyGain(FrameData(pcm.data()), 3, 2, 48000L, 20.0 * std::log10(2.0), std::nullopt,
                                     out.data());
    EXPECT_EQ(applied, 20.0 * std::log10(2.0));
    const double gain = std::pow(10.0, applied / 20.0);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        // The factor is 1/32768: -32768 becomes -1.0, then about -2.0 after the gain, so values
        // beyond full scale must come out unclipped here.
        EXPECT_EQ(out[i], pcm[i] * 0.000030517578125 * gain);
    }
    // Planar in, interleaved out.
    const std::vector<float> left = {0.5f, 0.25f}, right = {-0.5f, 0.125f};
    const float* planes[] = {left.data(), right.data()};
    std::vector<float> mixed(4);
    applyGain(FrameData(static_cast<const float* const*>(planes)), 2, 2, 48000L, 0.0, std::nullopt, mixed.data());
    EXPECT_EQ(mixed, (std::vector<float>{0.5f, -0.5f, 0.25f, 0.125f}));
}

}  // namespace
}  // namespace phonalis
