/*
 * Tests raising a programme to a loudness target with a true-peak limiter holding the ceiling. A
 * synthetic programme is built with a known loudness and peak, measured, and passed with that
 * measurement to normaliseWithLimiter, which writes the output samples and returns its figures.
 * The tests then measure the output again and compare, so the reported figures must be those of
 * the samples written. They also cover refusal when too much limiting would be needed, input left
 * unchanged, and loudness weighted by channel roles.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "phonalis/normalisation.hpp"
#include "phonalis/programme.hpp"
#include "support/signals.hpp"

namespace phonalis {
namespace {

constexpr long rate = 48000;

// Measures interleaved samples in one call. The size should be a multiple of the channel count,
// since the division would leave the samples of a partial last frame unmeasured.
ProgrammeResult measuredOf(const std::vector<float>& x, int channels, std::vector<Channel> roles = {}) {
    ProgrammeOptions options;
    options.roles = std::move(roles);
    ProgrammeMeter m(channels, rate, options);
    m.addFrames(FrameData(x.data()), x.size() / static_cast<std::size_t>(channels));
    return m.finish();
}

// A podcast-like programme: syllables with pauses at -22 LUFS, plosives that
// put its true peak at -3 dBTP.
std::vector<float> podcast(int channels, double seconds = 20.0) {
    // The fixed seed makes the programme repeat from run to run. The standard fixes the engine's
    // numbers but not the distributions' algorithms, so the samples may differ between standard
    // libraries.
    std::mt19937 rng(5);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const auto frames = static_cast<std::size_t>(seconds * rate);
    const auto ch = static_cast<std::size_t>(channels);
    // Speech and plosives are kept apart because they are scaled separately below: one gain sets
    // the loudness, the other the peak.
    std::vector<float> speech(frames * ch, 0.0f);
    std::vector<float> plosives(frames * ch, 0.0f);
    double low = 0.0;
    // The loop has no step of its own: j moves on through the syllable and then over a pause of
    // 0.03 to 0.28 s, which stays at zero.
    for (std::size_t j = 0; j < frames;) {
        // A syllable lasts 0.08 to 0.30 s, 3840 to 14400 frames, so the division by length below
        // is never by zero.
        const auto length = static_cast<std::size_t>((0.08 + 0.22 * uniform(rng)) * rate);
        const double level = std::pow(10.0, -6.0 * uniform(rng) / 20.0);
        if (uniform(rng) < 0.2) {
            // About one syllable in five starts with a burst of 240 frames, 5 ms, that fades by a
            // factor e every 40 frames. It is cut off at the end of the programme.
            for (std::size_t k = 0; k < 240 && j + k < frames; ++k) {
                const double v = std::exp(-static_cast<double>(k) / 40.0) * (0.6 + 0.4 * gauss(rng));
                for (std::size_t c = 0; c < ch; ++c) {
                    plosives[(j + k) * ch + c] = static_cast<float>(v);
                }
            }
        }
        for (std::size_t k = 0; k < length && j < frames; ++k, ++j) {
            // Smoothed noise, drawn once per frame and not per channel, so all channels carry the
            // same signal. The value runs on from one syllable to the next.
            low = 0.85 * low + 0.15 * gauss(rng);
            // A squared half sine: zero at the syllable's start, one in its middle, near zero at
            // its end, so syllables add no clicks that would compete with the plosives as peaks.
            const double shape = std::pow(std::sin(test::pi * static_cast<double>(k) / static_cast<double>(length)), 2);
            const double t = static_cast<double>(j) / rate;
            for (std::size_t c = 0; c < ch; ++c) {
                speech[j * ch + c] =
                    static_cast<float>(level * shape * (0.6 * std::sin(2 * test::pi * 150.0 * t) + 1.5 * low));
            }
        }
        j += static_cast<std::size_t>((0.03 + 0.25 * uniform(rng)) * rate);
    }
    // One measurement is enough for the speech gain. Speech measured at -12 LUFS, for instance,
    // would be scaled by 10^(-10/20), about 0.316.
    const auto s = static_cast<float>(std::pow(10.0, (-22.0 - measuredOf(speech, channels).integratedLufs) / 20.0));
    std::vector<float> x(speech.size());
    double p = 0.3;
    for (int i = 0; i < 6; ++i) {
        for (std::size_t k = 0; k < x.size(); ++k) {
            x[k] = s * speech[k] + static_cast<float>(p) * plosives[k];
        }
        // Repeated because the peak is that of a sum and does not follow p exactly. Each pass
        // corrects by the remaining distance: a peak of -5 dBTP would multiply p by 10^(2/20),
        // about 1.26.
        p *= std::pow(10.0, (-3.0 - measuredOf(x, channels).truePeakDbtp) / 20.0);
    }
    return x;
}

LimitedNormalisationOptions toApplePodcasts() {
    LimitedNormalisationOptions o;
    o.targetLufs = -16.0;
    o.ceilingDbtp = -1.0;
    return o;
}

TEST(LimitedNormalisation, APodcastReachesTheTargetUnderTheCeiling) {
    const std::vector<float> x = podcast(2);
    const ProgrammeResult before = measuredOf(x, 2);
    ASSERT_NEAR(before.integratedLufs, -22.0, 0.05);
    ASSERT_NEAR(before.truePeakDbtp, -3.0, 0.01);
    // Gain alone stops 4 LU short.
    EXPECT_NEAR(normalisationGain(before, -16.0, -1.0).gainDb, 2.0, 0.01);

    std::vector<float> out(x.size());
    const LimitedNormalisation r =
        normaliseWithLimiter(FrameData(x.data()), x.size() / 2, 2, rate, before, toApplePodcasts(), out.data());
    ASSERT_TRUE(r.refusal.empty()) << r.refusal;
    EXPECT_FALSE(r.unchanged);
    // One pass cannot be enough: limiting at 6 dB takes away some loudness, so the gain has to be
    // raised and the limiter run again.
    EXPECT_GE(r.passes, 2);
    EXPECT_LE(r.passes, limitedNormalisationPasses);
    EXPECT_LE(std::fabs(r.integratedLufs + 16.0), limitedNormalisationAimLu);
    EXPECT_LE(r.truePeakDbtp, -1.0);
    // The plosives' excess: 4 dB by the meter's reading, a little more by the
    // detector's finer one.
    EXPECT_GT(r.limiter.maxReductionDb, 4.0 + (r.gainDb - 6.0));
    EXPECT_LT(r.limiter.maxReductionDb, 4.5 + (r.gainDb - 6.0));
    EXPECT_GT(r.gainDb, 6.0);  // a little more than the 6 dB to the target: limiting took some
    EXPECT_GT(r.limiter.secondsAbove1Db, 0.0);
    EXPECT_EQ(r.limiter.unmetWindows, 0u);
    // The figures are those of the samples written, as a measurement reads them.
    const ProgrammeResult after = measuredOf(out, 2);
    EXPECT_EQ(after.integratedLufs, r.integratedLufs);
    EXPECT_EQ(after.truePeakDbtp, r.truePeakDbtp);

    // A front end writing a file limits once more at the gain found: the same
    // samples, bit for bit.
    TruePeakLimiterOptions once;
    once.gainDb = r.gainDb;
    std::vector<double> again;
    const LimiterStatistics st = limitProgramme(
        [&](const FrameSink& sink) {
            // The 960000 frames go in as 96 blocks of 10000, so the match also shows that the
            // division into blocks does not affect the samples.
            for (std::size_t f = 0; f < x.size() / 2; f += 10000) {
                sink(FrameData(x.data() + 2 * f), std::min<std::size_t>(10000, x.size() / 2 - f));
            }
        },
        2, rate, once, [&](const double* block, std::uint64_t n) { again.insert(again.end(), block, block + 2 * n); });
    ASSERT_EQ(again.size(), out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The limiter delivers doubles while out holds floats, so the same narrowing is applied
        // before comparing.
        ASSERT_EQ(static_cast<float>(again[i]), out[i]) << i;
    }
    EXPECT_EQ(st.maxReductionDb, r.limiter.maxReductionDb);
}

TEST(LimitedNormalisation, MoreLimitingThanAllowedIsRefused) {
    const std::vector<float> x = podcast(1, 10.0);
    const ProgrammeResult before = measuredOf(x, 1);
    // The peak after the gain to the target, less the ceiling of -1 dBTP. With -22 LUFS and -3
    // dBTP, a target of -10 needs -3 + 12 + 1 = 10 dB and a target of -16 needs 4 dB.
    const auto needed = [&](double target) { return before.truePeakDbtp + target - before.integratedLufs + 1.0; };
    std::vector<float> out(x.size());
    LimitedNormalisationOptions o = toApplePodcasts();
    o.targetLufs = -10.0;
    char expected[160];
    std::snprintf(expected, sizeof expected,
                  "reaching -10.0 LUFS under -1.0 dBTP needs at least %.1f dB of limiting, more than the 6.0 dB allowed",
                  needed(-10.0));
    LimitedNormalisation r = normaliseWithLimiter(FrameData(x.data()), x.size(), 1, rate, before, o, out.data());
    EXPECT_EQ(r.refusal, expected);
    // The estimate from the measurement alone already exceeds the limit, so no pass is run.
    EXPECT_EQ(r.passes, 0);
    // Allowed just above what the gain to the target alone needs: the passes
    // that raise the gain pass the limit.
    o.targetLufs = -16.0;
    o.maxReductionDb = needed(-16.0) + 0.02;
    r = normaliseWithLimiter(FrameData(x.data()), x.size(), 1, rate, before, o, out.data());
    EXPECT_GE(r.passes, 2);
    EXPECT_GT(r.limiter.maxReductionDb, o.maxReductionDb);
    // Searching backwards from position 0 can match at the start alone, so this asks whether the
    // text begins with the phrase.
    EXPECT_EQ(r.refusal.rfind("reaching -16.0 LUFS under -1.0 dBTP needs ", 0), 0u) << r.refusal;
    EXPECT_NE(r.refusal.find(" dB of limiting, more than the "), std::string::npos) << r.refusal;
    // The figures differ as written: two digits where one would not tell them apart.
    const std::string limit = r.refusal.substr(r.refusal.rfind("the ") + 4);
    const std::string need = r.refusal.substr(r.refusal.find("needs ") + 6);
    EXPECT_NE(need.substr(0, need.find(' ')), limit.substr(0, limit.find(' '))) << r.refusal;
}

TEST(LimitedNormalisation, SilenceAndShortAudioAreLeftAsTheyAre) {
    // One second of silence and 1000 frames of a loud constant. The latter is shorter than the
    // 19200 frames, 0.4 s, of one gating block, so neither has a loudness to normalise.
    for (std::size_t frames : {std::size_t{48000}, std::size_t{1000}}) {
        std::vector<short> x(frames * 2, 0);
        if (frames < 19200) {
            std::fill(x.begin(), x.end(), short{16384});
        }
        std::vector<float> f(x.begin(), x.end());
        const ProgrammeResult before = measuredOf(f, 2);
        // Filled with -1, which no expected sample equals, so a sample left unwritten would be
        // noticed.
        std::vector<double> out(x.size(), -1.0);
        const LimitedNormalisation r =
            normaliseWithLimiter(FrameData(x.data()), frames, 2, rate, before, toApplePodcasts(), out.data());
        EXPECT_TRUE(r.unchanged);
        EXPECT_EQ(r.gainDb, 0.0);
        EXPECT_EQ(r.passes, 0);
        for (std::size_t i = 0; i < x.size(); ++i) {
            // Unchanged means a gain of 0 dB, not that nothing is written: integer samples still
            // come out on the scale of ±1, 16384 as 0.5.
            ASSERT_EQ(out[i], x[i] / 32768.0);
        }
    }
}

TEST(LimitedNormalisation, TheResultIsMeasuredWithTheRoles) {
    const std::vector<float> x = podcast(6, 8.0);
    const std::vector<Channel> roles = {Channel::Left,   Channel::Right,        Channel::Center,
                                        Channel::Unused, Channel::LeftSurround, Channel::RightSurround};
    // podcast set its level without roles, so the programme is measured again with them; the
    // unused channel then no longer adds to the loudness.
    const ProgrammeResult before = measuredOf(x, 6, roles);
    LimitedNormalisationOptions o = toApplePodcasts();
    o.roles = roles;
    std::vector<float> out(x.size());
    const LimitedNormalisation r = normaliseWithLimiter(FrameData(x.data()), x.size() / 6, 6, rate, before, o, out.data());
    ASSERT_TRUE(r.refusal.empty()) << r.refusal;
    EXPECT_EQ(measuredOf(out, 6, roles).integratedLufs, r.integratedLufs);
    EXPECT_LE(std::fabs(r.integratedLufs + 16.0), limitedNormalisationAimLu);
    // Five roles for six channels must be rejected.
    o.roles.pop_back();
    EXPECT_THROW(normaliseWithLimiter(FrameData(x.data()), x.size() / 6, 6, rate, before, o, out.data()),
                 std::invalid_argument);
}

}  // namespace
}  // namespace phonalis
