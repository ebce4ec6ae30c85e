// The table of a programme's figures and the builders of a result: every
// builder (a programme, an album of programmes or of results and states, a
// state) sets every figure of the table, a result from a state is the
// programme's own to the last bit where the state holds the figure, and the
// too-short rule is the meter's gating block at every rate.

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <phonalis/phonalis.hpp>

#include "support/signals.hpp"

namespace {

using phonalis::MeterState;
using phonalis::ProgrammeMeter;
using phonalis::ProgrammeOptions;
using phonalis::ProgrammeResult;
using phonalis::test::sameBits;

// Every figure of `r` is set (not NaN) but those named in `notHeld`, which
// are NaN: what the builder does not measure.
void expectEveryFigureSet(const ProgrammeResult& r, const std::set<std::string>& notHeld) {
    for (const phonalis::ProgrammeField& field : phonalis::programmeFields()) {
        if (notHeld.count(field.key) != 0) {
            EXPECT_TRUE(std::isnan(r.*field.value)) << field.key << " is " << r.*field.value;
        } else {
            EXPECT_FALSE(std::isnan(r.*field.value)) << field.key << " was left unset";
        }
    }
}

ProgrammeMeter measured(const std::vector<float>& audio, long rate, ProgrammeOptions options = {}) {
    ProgrammeMeter p(2, rate, options);
    p.addFrames(audio.data(), audio.size() / 2);
    return p;
}

TEST(ProgrammeFigures, TheTableNamesEveryFigureOnce) {
    static_assert(phonalis::programmeFieldCount == phonalis::programmeFieldTable.size());
    for (std::size_t i = 0; i < phonalis::programmeFieldCount; ++i) {
        EXPECT_STREQ(phonalis::programmeFields()[i].key, phonalis::programmeFieldTable[i].key);
        EXPECT_EQ(phonalis::programmeFields()[i].value, phonalis::programmeFieldTable[i].value);
    }
    ProgrammeResult r;
    std::set<std::string> keys, names, attributes;
    std::set<const double*> members;
    for (const phonalis::ProgrammeField& field : phonalis::programmeFields()) {
        EXPECT_TRUE(std::isnan(r.*field.value)) << field.key << ": an unset figure is NaN";
        keys.insert(field.key);
        names.insert(field.name);
        attributes.insert(field.attribute);
        members.insert(&(r.*field.value));
        EXPECT_NE(std::strlen(field.unit), 0u) << field.key;
        // The JSON key is the field's name in snake case.
        std::string snake;
        for (const char* c = field.name; *c != '\0'; ++c) {
            snake += std::isupper(static_cast<unsigned char>(*c)) ? std::string("_") + static_cast<char>(*c + 32)
                                                                   : std::string(1, *c);
        }
        EXPECT_EQ(snake, field.key);
    }
    for (const auto* set : {&keys, &names, &attributes}) {
        EXPECT_EQ(set->size(), phonalis::programmeFieldCount);
    }
    EXPECT_EQ(members.size(), phonalis::programmeFieldCount);
    // The figures are the doubles from integratedLufs to relativeGateLufs.
    EXPECT_EQ(*members.begin(), &r.integratedLufs);
    EXPECT_EQ(*members.rbegin(), &r.relativeGateLufs);
    EXPECT_EQ(*members.rbegin() - *members.begin() + 1, static_cast<std::ptrdiff_t>(phonalis::programmeFieldCount));
    // The linear peaks and a channel's peaks are NaN until set, too.
    const phonalis::ChannelPeak p;
    for (const double v : {r.samplePeak, r.truePeak, p.samplePeak, p.truePeak, p.samplePeakDbfs, p.truePeakDbtp}) {
        EXPECT_TRUE(std::isnan(v));
    }
}

TEST(ProgrammeFigures, EveryBuilderSetsEveryFigure) {
    constexpr long rate = 48000;
    const std::vector<float> tone = phonalis::test::sine(-20.0, 4.0, rate);
    const std::vector<float> quiet = phonalis::test::sine(-40.0, 3.5, rate);
    for (const bool histogram : {false, true}) {
        SCOPED_TRACE(histogram ? "histogram" : "block lists");
        ProgrammeOptions options;
        options.histogram = histogram;
        ProgrammeMeter a = measured(tone, rate, options);
        ProgrammeMeter b = measured(quiet, rate, options);
        {
            SCOPED_TRACE("a programme");
            expectEveryFigureSet(a.result(), {});
        }
        {
            SCOPED_TRACE("an album of programmes");
            expectEveryFigureSet(ProgrammeMeter::combined({&a, &b}), {});
        }
        const ProgrammeResult ra = a.finish();
        const ProgrammeResult rb = b.finish();
        const MeterState sa = MeterState::fromProgramme(a);
        const MeterState sb = MeterState::fromProgramme(b);
        {
            SCOPED_TRACE("an album of results and states");
            expectEveryFigureSet(ProgrammeMeter::combined({&ra, &rb}, {&sa, &sb}), {});
        }
        // A state keeps no maxima.
        const std::set<std::string> noMaxima = {"max_momentary_lufs", "max_shortterm_lufs"};
        {
            SCOPED_TRACE("a state");
            expectEveryFigureSet(ProgrammeResult::fromState(sa), noMaxima);
        }
        {
            SCOPED_TRACE("a merged state");
            expectEveryFigureSet(ProgrammeResult::fromState(phonalis::mergeStates({sa, sb})), noMaxima);
        }
    }
}

// What a state holds comes back as the programme measured it, bit for bit;
// true peaks it did not measure are NaN.
TEST(ProgrammeFigures, AResultFromAStateIsTheProgrammes) {
    constexpr long rate = 44100;
    const std::vector<float> audio = phonalis::test::concat(
        {phonalis::test::sine(-18.0, 3.2, rate), phonalis::test::noise(rate * 2, 2, 0.05f)});
    for (const bool truePeak : {true, false}) {
        SCOPED_TRACE(truePeak ? "true peaks" : "no true peaks");
        ProgrammeOptions options;
        options.truePeak = truePeak;
        ProgrammeMeter p = measured(audio, rate, options);
        const ProgrammeResult direct = p.finish();
        const MeterState state = MeterState::fromBytes(MeterState::fromProgramme(p).toBytes());
        const ProgrammeResult r = ProgrammeResult::fromState(state);
        for (const phonalis::ProgrammeField& field : phonalis::programmeFields()) {
            const std::string key = field.key;
            if (key == "max_momentary_lufs" || key == "max_shortterm_lufs") {
                EXPECT_TRUE(std::isnan(r.*field.value)) << key;
            } else {
                EXPECT_TRUE(sameBits(r.*field.value, direct.*field.value))
                    << key << ": " << r.*field.value << " vs " << direct.*field.value;
            }
        }
        EXPECT_TRUE(sameBits(r.samplePeak, direct.samplePeak));
        EXPECT_TRUE(sameBits(r.truePeak, direct.truePeak));
        EXPECT_EQ(std::isnan(r.truePeakDbtp), !truePeak);
        ASSERT_EQ(r.channelPeaks.size(), direct.channelPeaks.size());
        for (std::size_t c = 0; c < r.channelPeaks.size(); ++c) {
            EXPECT_TRUE(sameBits(r.channelPeaks[c].samplePeakDbfs, direct.channelPeaks[c].samplePeakDbfs));
            EXPECT_TRUE(sameBits(r.channelPeaks[c].truePeakDbtp, direct.channelPeaks[c].truePeakDbtp));
        }
        EXPECT_EQ(r.frames, direct.frames);
        EXPECT_EQ(r.channels, 2);
        EXPECT_EQ(r.sampleRate, rate);
        EXPECT_EQ(r.tooShort, direct.tooShort);
    }
}

// One gating block is four 100 ms steps of (rate + 5) / 10 frames: at
// 11025 Hz 4412 frames, two more than 0.4 x 11025. A programme and the
// result from its state agree on either side of it, at every rate.
TEST(ProgrammeFigures, TooShortIsLessThanOneGatingBlock) {
    struct Case {
        long rate;
        std::uint64_t frames;
        bool tooShort;
    };
    const Case cases[] = {
        {11025, 4410, true}, {11025, 4411, true},  {11025, 4412, false}, {48000, 19199, true},
        {48000, 19200, false}, {44100, 17639, true}, {44100, 17640, false}, {8000, 3199, true},
        {8000, 3200, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.frames) + " frames");
        EXPECT_EQ(phonalis::tooShortToGate(c.frames, c.rate), c.tooShort);
        const std::vector<float> audio = phonalis::test::noise(c.frames, 2, 0.3f);
        ProgrammeMeter p = measured(audio, c.rate);
        EXPECT_EQ(p.result().tooShort, c.tooShort);
        EXPECT_EQ(std::isinf(p.result().maxMomentaryLufs), c.tooShort);
        EXPECT_EQ(ProgrammeResult::fromState(MeterState::fromProgramme(p)).tooShort, c.tooShort);
    }
    // Silence is measured, not too short, though it leaves no block.
    const std::vector<float> silence(2 * 11025, 0.0f);
    ProgrammeMeter quiet = measured(silence, 11025);
    const MeterState state = MeterState::fromProgramme(quiet);
    EXPECT_EQ(state.blockCount(), 0u);
    EXPECT_FALSE(ProgrammeResult::fromState(state).tooShort);
    // Two states too short alone are too short together, rate by rate.
    ProgrammeMeter a = measured(phonalis::test::noise(4000, 2, 0.3f), 11025);
    ProgrammeMeter b = measured(phonalis::test::noise(4000, 2, 0.3f), 48000);
    const MeterState merged = phonalis::mergeStates({MeterState::fromProgramme(a), MeterState::fromProgramme(b)});
    EXPECT_TRUE(ProgrammeResult::fromState(merged).tooShort);
    const ProgrammeResult album = ProgrammeResult::fromState(merged);
    EXPECT_TRUE(std::isnan(album.durationS));  // of two rates
}

}  // namespace
