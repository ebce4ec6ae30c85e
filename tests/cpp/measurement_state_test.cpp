/*
 * Exercises the measurement state: a snapshot of a loudness meter that can be written to bytes,
 * read back and merged with others. The tests feed generated audio to real meters, take a state
 * from them and compare its answers with the meters' own, mostly bit for bit. Merges are held
 * against the multi-meter functions and against one calculator that received all the blocks. For
 * the byte format, Draft is a second writer, independent of the library's, so that single fields
 * can be set to chosen or invalid values and the reader's exact message checked. Most behaviour is
 * tried with both calculator kinds, histogram and block list, which the mode bit 0x40 selects.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <phonalis/phonalis.hpp>

#include "meter/impl.hpp"
#include "support/meter_snapshot.hpp"
#include "support/signals.hpp"
#include "state/crc32.hpp"

namespace {

using phonalis::BlockListCalculator;
using phonalis::HistogramCalculator;
using phonalis::Meter;
using phonalis::MeterState;
using phonalis::Mode;
using phonalis::ProgrammeMeter;
using phonalis::detail::MeterInternals;
using phonalis::test::feed;
using phonalis::test::modeOf;
using phonalis::test::sameBits;

using Bytes = std::vector<std::uint8_t>;

// A programme whose level moves (so that gates and range matter), with
// channels of different levels (so that per-channel peaks differ).
std::vector<float> programme(long rate, int channels, double seconds, unsigned seed, float level = 0.5f) {
    // The product is cut down to whole frames, so 4.5 s at 48000 Hz gives 216000 frames, which is
    // 432000 interleaved samples in stereo.
    const auto frames = static_cast<std::size_t>(seconds * static_cast<double>(rate));
    std::vector<float> out = phonalis::test::noise(frames, channels, level, seed);
    for (std::size_t j = 0; j < frames; ++j) {
        const double t = static_cast<double>(j) / static_cast<double>(rate);
        // The sine is mapped from -1..1 to 0..1 and then to 0.05..1, so the level swings by a
        // factor of 20 without reaching silence. One swing takes about 7 s (2 pi / 0.9), and the
        // seed shifts its phase, so that programmes with different seeds are loud at different
        // times.
        const float envelope = static_cast<float>(0.05 + 0.95 * (0.5 + 0.5 * std::sin(0.9 * t + seed)));
        for (int c = 0; c < channels; ++c) {
            // Frames are interleaved, so channel c of frame j is at j * channels + c. The divisor
            // runs 1, 2, 3 and starts again, which leaves channels 0 to 5 at 1, 1/2, 1/3, 1, 1/2
            // and 1/3 of the envelope.
            out[j * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] *=
                envelope / static_cast<float>(1 + c % 3);
        }
    }
    return out;
}

// Tells the two calculator kinds apart: 0x7F carries the histogram bit, 0x3F does not.
bool isHistogram(Mode mode) { return phonalis::hasMode(mode, Mode::Histogram); }

// Asks the meters themselves for their joint range, as the reference for a merged state. The first
// meter's mode decides the function, so the list must not be empty and its meters must share one
// calculator kind.
double meterRange(const std::vector<const Meter*>& meters) {
    return isHistogram(meters[0]->getMode()) ? Meter::loudnessRangeMultipleHist(meters)
                                             : Meter::loudnessRangeMultipleBlocks(meters);
}

// Every answer of the state equals the meter's, bit for bit.
void expectAnswersOf(const MeterState& s, const Meter& m) {
    // Bits are compared instead of values near each other, so a state that recomputed a figure
    // with another order of additions would fail here.
    EXPECT_TRUE(sameBits(s.integrated(), m.loudnessGlobal()));
    EXPECT_TRUE(sameBits(s.relativeThreshold(), m.relativeThreshold()));
    EXPECT_TRUE(sameBits(s.loudnessRange(), m.loudnessRange()));
    EXPECT_TRUE(sameBits(s.samplePeak(), m.samplePeak()));
    EXPECT_TRUE(sameBits(s.truePeak(), m.truePeak()));
    // Stops this helper before the loop if the counts differ, because a state throws
    // std::out_of_range for a channel it does not have. It ends the helper alone; the calling test
    // carries on.
    ASSERT_EQ(s.channels(), m.getChannels());
    for (unsigned c = 0; c < static_cast<unsigned>(m.getChannels()); ++c) {
        EXPECT_TRUE(sameBits(s.samplePeak(c), m.samplePeak(c))) << "channel " << c;
        EXPECT_TRUE(sameBits(s.truePeak(c), m.truePeak(c))) << "channel " << c;
    }
    EXPECT_EQ(s.mode(), m.getMode());
    EXPECT_EQ(s.sampleRate(), m.getSampleRate());
    // The block count is read from the meter's calculator through its internals and covers the
    // gating blocks. Short-term blocks are compared in expectSameAnswers.
    const phonalis::CountAndSum blocks = MeterInternals::impl(m).calculator->blockCountAndSum();
    EXPECT_EQ(s.blockCount(), blocks.count);
}

// Compares two states without a meter at hand. It leaves out mode, rate, channel count and
// per-channel peaks, so a caller that cares about those has to check them separately, as the round
// trip does with expectAnswersOf.
void expectSameAnswers(const MeterState& a, const MeterState& b) {
    EXPECT_TRUE(sameBits(a.integrated(), b.integrated()));
    EXPECT_TRUE(sameBits(a.relativeThreshold(), b.relativeThreshold()));
    EXPECT_TRUE(sameBits(a.loudnessRange(), b.loudnessRange()));
    EXPECT_TRUE(sameBits(a.samplePeak(), b.samplePeak()));
    EXPECT_TRUE(sameBits(a.truePeak(), b.truePeak()));
    EXPECT_EQ(a.frames(), b.frames());
    EXPECT_EQ(a.blockCount(), b.blockCount());
    EXPECT_EQ(a.shortTermBlockCount(), b.shortTermBlockCount());
}

// --- taking a state and reading it back --------------------------------------

struct RoundTripCase {
    // Raw mode bits, turned into a Mode by modeOf; kept as a number so that it can go into the
    // test name.
    unsigned mode;
    int channels;
};

// Carries no fixture state; it exists so that the cases can be passed in as parameters.
class StateRoundTrip : public testing::TestWithParam<RoundTripCase> {};

// Every mode bit pattern a user builds, in both calculator kinds.
std::vector<RoundTripCase> roundTripCases() {
    std::vector<RoundTripCase> cases;
    // The first nine patterns lack 0x40 and use block lists, the last five have it and use the
    // histogram. With four channel counts that makes 14 * 4 = 56 cases.
    for (const unsigned mode : {0x00u, 0x01u, 0x03u, 0x05u, 0x09u, 0x0Fu, 0x10u, 0x1Fu, 0x3Fu, 0x40u, 0x45u, 0x4Fu,
                                0x5Fu, 0x7Fu}) {
        for (const int channels : {1, 2, 6, 64}) {
            cases.push_back({mode, channels});
        }
    }
    return cases;
}

// Two meters receive the same audio, but a state is taken from one of them alone. The test first
// compares the state, and the state read back from its bytes, with the sampled meter. It then
// feeds both meters further and compares their internals, which would differ if taking the state
// had disturbed the meter.
TEST_P(StateRoundTrip, AnswersAsTheMeterAndReadsBackToTheSameBytes) {
    const auto [bits, channels] = GetParam();
    const long rate = 48000;
    // The 64-channel case is shortened to limit the audio to process, yet both lengths exceed the
    // 3 s short-term window, so a full window is reached in either.
    const double seconds = channels == 64 ? 3.6 : 4.5;
    Meter sampled(channels, rate, modeOf(bits));
    Meter untouched(channels, rate, modeOf(bits));
    const auto first = programme(rate, channels, seconds, 3);
    const std::uint64_t frames = feed(sampled, first);
    feed(untouched, first);

    // The frame count is handed in by the caller, here as returned by feed, and comes back
    // unchanged from frames().
    const MeterState state = MeterState::fromMeter(sampled, frames);
    expectAnswersOf(state, sampled);
    EXPECT_EQ(state.frames(), frames);
    EXPECT_EQ(state.kind(), isHistogram(modeOf(bits)) ? MeterState::Kind::Histogram : MeterState::Kind::BlockList);

    const Bytes bytes = state.toBytes();
    const MeterState back = MeterState::fromBytes(bytes);
    // Writing what was read must give identical bytes. Later tests lean on this when they compare
    // whole states by their bytes.
    EXPECT_EQ(back.toBytes(), bytes);
    expectAnswersOf(back, sampled);
    expectSameAnswers(back, state);

    // Taking the state changed nothing: the meter goes on as its twin does.
    const auto second = programme(rate, channels, 1.3, 4);
    // Both meters continue from the middle of the programme, so filter memory or a partly filled
    // window that had been altered by the snapshot would change what follows.
    feed(sampled, second);
    feed(untouched, second);
    phonalis::test::expectSameMeasurement(MeterInternals::impl(sampled), MeterInternals::impl(untouched));
    // And the state is a copy: it still answers for the first part.
    EXPECT_EQ(MeterState::fromBytes(bytes).toBytes(), state.toBytes());
}

INSTANTIATE_TEST_SUITE_P(ModesAndChannels, StateRoundTrip, testing::ValuesIn(roundTripCases()),
                         [](const testing::TestParamInfo<RoundTripCase>& info) {
                             // The mode is printed in decimal, so 0x3F with two channels becomes
                             // mode63_2ch. Mode and channel count together keep the names unique,
                             // which the test framework requires.
                             return "mode" + std::to_string(info.param.mode) + "_" +
                                    std::to_string(info.param.channels) + "ch";
                         });

TEST(MeterState, EmptyMeterGivesTheEmptyAnswers) {
    // One mode of each calculator kind, since each has its own way of holding no blocks.
    for (const unsigned bits : {0x3Fu, 0x7Fu}) {
        Meter m(2, 44100L, modeOf(bits));
        const MeterState s = MeterState::fromBytes(MeterState::fromMeter(m).toBytes());
        // The byte layout holds blocks and peaks but no loudness figures, so these answers are
        // derived again from contents without blocks. A mean of no energy is minus infinity in
        // decibels, and the threshold falls back to the absolute gate of -70.
        EXPECT_EQ(s.integrated(), -std::numeric_limits<double>::infinity());
        EXPECT_EQ(s.relativeThreshold(), -70.0);
        EXPECT_EQ(s.loudnessRange(), 0.0);
        EXPECT_EQ(s.truePeak(), 0.0);
        EXPECT_EQ(s.blockCount(), 0u);
        expectAnswersOf(s, m);
    }
}

TEST(MeterState, MovedFromMeterIsRefused) {
    Meter m(2, 48000L, modeOf(0x3F));
    // The measurement now belongs to other, and fromMeter has to notice that m holds nothing and
    // throw, instead of reading through it.
    Meter other(std::move(m));
    EXPECT_THROW((void)MeterState::fromMeter(m), std::invalid_argument);  // NOLINT: use after move on purpose
}

TEST(MeterState, PerChannelPeaksOutsideTheChannelsAreRefused) {
    Meter m(2, 48000L, modeOf(0x3F));
    const MeterState s = MeterState::fromMeter(m);
    // Channels count from 0, so a stereo state has 0 and 1, and 2 is the first index outside. The
    // second call uses an index further out.
    EXPECT_THROW((void)s.samplePeak(2), std::out_of_range);
    EXPECT_THROW((void)s.truePeak(7), std::out_of_range);
}

// A running and a finished programme give the same state, and it answers
// what the programme reports.
TEST(MeterState, ProgrammeRunningOrFinishedGivesItsFigures) {
    for (const bool histogram : {false, true}) {
        for (const bool truePeak : {false, true}) {
            phonalis::ProgrammeOptions options;
            options.histogram = histogram;
            options.truePeak = truePeak;
            ProgrammeMeter p(6, 44100L, options);
            const auto audio = programme(44100, 6, 5.0, 9);
            // addFrames takes a count of frames, not samples: 5 s at 44100 Hz are 220500 frames,
            // or 1323000 samples over six channels.
            p.addFrames(audio.data(), audio.size() / 6);
            // Taken before finish() so that it can be compared with a state taken afterwards;
            // equal bytes show that finishing adds nothing to the measurement and discards nothing
            // from it.
            const MeterState running = MeterState::fromProgramme(p);
            expectAnswersOf(running, p.meter());
            const phonalis::ProgrammeResult r = p.finish();
            const MeterState finished = MeterState::fromProgramme(p);
            EXPECT_EQ(finished.toBytes(), running.toBytes());
            // The finished programme's meter still gives the same state.
            EXPECT_EQ(MeterState::fromMeter(p.meter(), p.frames()).toBytes(), finished.toBytes());
            // From here on the state's figures are held against the result that finish() returned,
            // including the two bounds from which the range comes.
            EXPECT_TRUE(sameBits(finished.integrated(), r.integratedLufs));
            EXPECT_TRUE(sameBits(finished.loudnessRange(), r.loudnessRangeLu));
            EXPECT_TRUE(sameBits(finished.loudnessRangeBounds().low, r.rangeLowLufs));
            EXPECT_TRUE(sameBits(finished.loudnessRangeBounds().high, r.rangeHighLufs));
            EXPECT_TRUE(sameBits(finished.relativeThreshold(), r.relativeGateLufs));
            EXPECT_TRUE(sameBits(finished.samplePeak(), r.samplePeak));
            // Without the true-peak option the state answers truePeak() with the sample peak, so
            // the expected value is chosen by the option instead of taken from the result's
            // true-peak field.
            EXPECT_TRUE(sameBits(finished.truePeak(), truePeak ? r.truePeak : r.samplePeak));
            EXPECT_EQ(finished.frames(), r.frames);
            EXPECT_EQ(finished.channels(), 6);
            EXPECT_EQ(finished.sampleRate(), 44100);
        }
    }
}

// --- merging -----------------------------------------------------------------

struct Source {
    long rate;
    int channels;
    double seconds;
    // Amplitude of the noise before programme() applies its envelope and the per-channel division,
    // so the measured peaks lie at or below it in proportion.
    float level;
};

// Programmes of different rates, channel counts, lengths and levels.
const std::vector<Source> sources = {
    {48000, 2, 7.0, 0.5f},   {44100, 1, 4.0, 0.1f},  {96000, 6, 3.5, 0.8f}, {48000, 2, 12.0, 0.02f},
    {32000, 2, 3.2, 0.3f},   {22050, 1, 6.0, 0.6f},  {48000, 2, 0.3, 0.4f}, {8000, 1, 5.0, 0.25f},
    {48000, 8, 4.0, 0.05f},  {44100, 2, 9.0, 0.7f},  {16000, 1, 3.0, 0.9f}, {48000, 2, 5.5, 0.15f},
};

struct Measured {
    // The two vectors run in parallel: states[i] was taken from meters[i] after its whole
    // programme. The states are copies, so they do not depend on the meters staying alive.
    std::vector<Meter> meters;
    std::vector<MeterState> states;
};

// Measures every source of the list with its own meter and takes a state from it. A call with the
// same list but another mode yields twins that heard identical audio, which the histogram merge
// test relies on.
Measured measure(unsigned bits, const std::vector<Source>& list) {
    Measured out;
    // The seed starts at 20 on each call and goes up by one per source. Sources differ from each
    // other, while the same position in the list gets the same noise in the next call.
    unsigned seed = 20;
    for (const Source& s : list) {
        // The reference is valid until the next emplace_back, which may move the meters, so it is
        // used within this pass of the loop and not kept.
        Meter& m = out.meters.emplace_back(s.channels, s.rate, modeOf(bits));
        const std::uint64_t frames = feed(m, programme(s.rate, s.channels, s.seconds, seed++, s.level));
        out.states.push_back(MeterState::fromMeter(m, frames));
    }
    return out;
}

// The pointers do not own the meters. The vector passed in must outlive them and must not grow
// meanwhile.
std::vector<const Meter*> pointers(const std::vector<Meter>& meters) {
    std::vector<const Meter*> out;
    for (const Meter& m : meters) {
        out.push_back(&m);
    }
    return out;
}

// Two routes to the same figures: the meters are evaluated jointly by the library's multi-meter
// functions, and their states are written, read and merged.
TEST(MergeStates, AgreesWithTheMultiMeterFunctions) {
    // 0x7F and 0x4F are histogram modes, 0x3F and 0x0F block lists. A merge needs one kind
    // throughout, so the modes are run one after the other and not mixed.
    for (const unsigned bits : {0x3Fu, 0x7Fu, 0x4Fu, 0x0Fu}) {
        const Measured m = measure(bits, sources);
        const std::vector<const Meter*> meters = pointers(m.meters);
        // Each state read back from its bytes, as from another process.
        std::vector<MeterState> shipped;
        for (const MeterState& s : m.states) {
            shipped.push_back(MeterState::fromBytes(s.toBytes()));
        }
        const MeterState merged = phonalis::mergeStates(shipped);
        // Floating-point sums depend on how the terms are grouped, so the integrated loudness gets
        // a small tolerance here instead of a comparison of bits.
        EXPECT_NEAR(merged.integrated(), Meter::loudnessGlobalMultiple(meters), 1e-9) << "mode " << bits;
        EXPECT_NEAR(merged.loudnessRange(), meterRange(meters), 1e-9) << "mode " << bits;
        if (!isHistogram(modeOf(bits))) {
            // The pooled short-term blocks are the same values, sorted once.
            EXPECT_TRUE(sameBits(merged.loudnessRange(), meterRange(meters)));
        }
        // Peaks are amplitudes and never negative, so 0 is a neutral start for the maximum. Peaks
        // merge by maximum, frames by addition.
        double samplePeak = 0.0;
        double truePeak = 0.0;
        std::uint64_t frames = 0;
        for (std::size_t i = 0; i < meters.size(); ++i) {
            samplePeak = std::max(samplePeak, meters[i]->samplePeak());
            truePeak = std::max(truePeak, meters[i]->truePeak());
            frames += m.states[i].frames();
        }
        EXPECT_EQ(merged.samplePeak(), samplePeak);
        EXPECT_EQ(merged.truePeak(), truePeak);
        EXPECT_EQ(merged.frames(), frames);
        // The sources disagree on channel count and on rate, and 0 stands for "no common value" in
        // both. With no common channel count there are no per-channel peaks, so even channel 0 is
        // out of range.
        EXPECT_EQ(merged.channels(), 0);
        EXPECT_EQ(merged.sampleRate(), 0);
        EXPECT_THROW((void)merged.samplePeak(0), std::out_of_range);
        EXPECT_EQ(MeterState::fromBytes(merged.toBytes()).toBytes(), merged.toBytes());
    }
}

// Different rates and channel counts: integrated loudness, range and peaks
// as ever, the frames kept per rate for an exact duration, written as
// version 2; one rate stays version 1 with its rate.
TEST(MergeStates, DifferentRatesKeepTheirFramesAndDuration) {
    for (const unsigned bits : {0x3Fu, 0x7Fu}) {
        const Measured m = measure(bits, sources);
        const MeterState merged = phonalis::mergeStates(m.states);
        EXPECT_TRUE(merged.sampleRatesDiffer());
        EXPECT_TRUE(merged.channelCountsDiffer());
        // The map sorts by rate and adds up sources that share one: the five sources at 48000 Hz
        // become a single entry. Ascending order matters, since the format demands it and the
        // lists are compared element by element.
        std::map<long, std::uint64_t> perRate;
        for (const MeterState& s : m.states) {
            perRate[s.sampleRate()] += s.frames();
        }
        std::vector<MeterState::RateFrames> expected;
        // Summed in ascending order of rate. The duration is compared by bits below, so another
        // order of these additions could already fail by rounding.
        double seconds = 0.0;
        for (const auto& [rate, frames] : perRate) {
            expected.push_back({rate, frames});
            seconds += static_cast<double>(frames) / static_cast<double>(rate);
        }
        EXPECT_EQ(merged.framesPerRate(), expected);
        EXPECT_TRUE(sameBits(merged.durationSeconds(), seconds));
        const Bytes bytes = merged.toBytes();
        // Byte 4 is the low byte of the little-endian version number, right after the four magic
        // bytes.
        EXPECT_EQ(bytes[4], 2);
        EXPECT_EQ(MeterState::fromBytes(bytes).framesPerRate(), expected);
        // Merging on: the splits add up, in any grouping.
        const MeterState half = phonalis::mergeStates({m.states[0], m.states[1], m.states[2]});
        // The first three sources went into half and the other nine into this one. Both groups
        // contain 44100 and 48000 Hz, so the final merge has to add entries up and not just join
        // two lists.
        const MeterState rest = phonalis::mergeStates(
            std::vector<MeterState>(m.states.begin() + 3, m.states.end()));
        EXPECT_EQ(phonalis::mergeStates({half, rest}).framesPerRate(), expected);

        // Entries 0, 3 and 11 of the sources table are 48000 Hz stereo. With rate and channel
        // count in common the merge keeps both and needs no split in the bytes. Reordering the
        // table would change what this picks.
        const MeterState stereo48 = phonalis::mergeStates({m.states[0], m.states[3], m.states[11]});
        EXPECT_FALSE(stereo48.sampleRatesDiffer());
        EXPECT_FALSE(stereo48.channelCountsDiffer());
        EXPECT_EQ(stereo48.sampleRate(), 48000);
        EXPECT_EQ(stereo48.toBytes()[4], 1);
        EXPECT_EQ(stereo48.framesPerRate(),
                  (std::vector<MeterState::RateFrames>{{48000, stereo48.frames()}}));
        // With a single rate the duration is one division of the total, so the bits can be
        // predicted without any summing.
        EXPECT_TRUE(sameBits(stereo48.durationSeconds(), static_cast<double>(stereo48.frames()) / 48000.0));
    }
}

// One state merged alone is that state; a meter listed twice counts twice.
TEST(MergeStates, OneStateAndTheSameStateTwice) {
    for (const unsigned bits : {0x3Fu, 0x7Fu}) {
        const Measured m = measure(bits, {sources[0]});
        // Compared by bytes, so rate, channel count and per-channel peaks also have to come
        // through a merge of one state unchanged.
        EXPECT_EQ(phonalis::mergeStates(m.states).toBytes(), m.states[0].toBytes());
        const MeterState twice = phonalis::mergeStates({m.states[0], m.states[0]});
        EXPECT_EQ(twice.blockCount(), 2 * m.states[0].blockCount());
        // Listing a state twice doubles both the count and the summed energy, so the mean, the
        // gate and the loudness stay where they were, apart from rounding.
        EXPECT_NEAR(twice.integrated(), m.meters[0].loudnessGlobal(), 1e-9);
        EXPECT_EQ(twice.channels(), 2);
        EXPECT_EQ(twice.sampleRate(), 48000);
        EXPECT_EQ(twice.samplePeak(1), m.meters[0].samplePeak(1));
    }
}

// Same channel count, different rates: the per-channel peaks are the maxima,
// the rate is 0.
TEST(MergeStates, PerChannelPeaksWhereTheChannelCountsAgree) {
    // All four are stereo, at 48000, 48000, 32000 and 44100 Hz. Channel count and rate are settled
    // independently: the first survives the merge, the second becomes 0.
    const std::vector<Source> stereo = {sources[0], sources[3], sources[4], sources[9]};
    const Measured m = measure(0x3F, stereo);
    const MeterState merged = phonalis::mergeStates(m.states);
    EXPECT_EQ(merged.channels(), 2);
    EXPECT_EQ(merged.sampleRate(), 0);
    for (unsigned c = 0; c < 2; ++c) {
        double sp = 0.0;
        double tp = 0.0;
        for (const Meter& meter : m.meters) {
            sp = std::max(sp, meter.samplePeak(c));
            tp = std::max(tp, meter.truePeak(c));
        }
        EXPECT_EQ(merged.samplePeak(c), sp);
        EXPECT_EQ(merged.truePeak(c), tp);
    }
}

// The mode of a merge is what every state measured.
TEST(MergeStates, ModeIsTheCommonBits) {
    Meter a(1, 48000L, modeOf(0x3F));
    Meter b(1, 48000L, modeOf(0x0F));
    // The bits are combined with AND: 0x3F and 0x0F leave 0x0F. A figure that one of the states
    // did not measure cannot be claimed for the merge.
    EXPECT_EQ(phonalis::mergeStates({MeterState::fromMeter(a), MeterState::fromMeter(b)}).mode(), modeOf(0x0F));
}

// Histogram merges are exact: every order and every grouping gives the same
// bytes, and the counts are those of one histogram that received all the
// blocks (here the block energies of block-list twins of the meters).
TEST(MergeStates, HistogramsMergeInAnyOrderAndGroupingToTheSameBits) {
    // Both calls start from the same seeds, so the two sets heard the same audio and differ in the
    // calculator kind. The block lists supply the individual energies that a histogram no longer
    // has.
    const Measured hist = measure(0x7F, sources);
    const Measured blocks = measure(0x3F, sources);
    HistogramCalculator all;
    for (const MeterState& s : blocks.states) {
        for (const double e : s.blockList()->blocks()) {
            all.addBlock(e);
        }
        for (const double e : s.blockList()->shortTermBlocks()) {
            all.addShortTermBlock(e);
        }
    }
    const MeterState reference = phonalis::mergeStates(hist.states);
    // Bin counts are integers and their addition is exact in any order, which is what allows
    // equality here instead of a tolerance.
    EXPECT_EQ(reference.histogram()->blockHistogram(), all.blockHistogram());
    EXPECT_EQ(reference.histogram()->shortTermHistogram(), all.shortTermHistogram());
    const Bytes expected = reference.toBytes();

    // A fixed seed makes the trials repeatable, so a trial number reported as failing can be run
    // again.
    std::mt19937 rng(5);
    for (int trial = 0; trial < 40; ++trial) {
        std::vector<MeterState> pool = hist.states;
        std::shuffle(pool.begin(), pool.end(), rng);
        // Merge random neighbouring groups until one state is left.
        while (pool.size() > 1) {
            // The group starts at most at the last but one state, so that it has a right-hand
            // neighbour to merge with.
            const std::size_t at = std::uniform_int_distribution<std::size_t>(0, pool.size() - 2)(rng);
            // A group has two to four states, limited by what is left: with 12 in the pool and a
            // start at 10, n can only be 2. As n is at least 2, every round shrinks the pool and
            // the loop ends.
            const std::size_t n = std::uniform_int_distribution<std::size_t>(2, std::min<std::size_t>(4, pool.size() - at))(rng);
            const std::vector<MeterState> group(pool.begin() + static_cast<std::ptrdiff_t>(at),
                                                pool.begin() + static_cast<std::ptrdiff_t>(at + n));
            // The group is a separate copy, so its states can be erased from the pool afterwards.
            // The merged state takes their place, and later rounds can merge it again.
            MeterState merged = phonalis::mergeStates(group);
            if (trial % 2 == 1) {
                merged = MeterState::fromBytes(merged.toBytes());  // through bytes, as between processes
            }
            pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(at), pool.begin() + static_cast<std::ptrdiff_t>(at + n));
            pool.insert(pool.begin() + static_cast<std::ptrdiff_t>(at), merged);
        }
        // Whole states are compared, so peaks, frame totals and the split per rate must be
        // independent of order and grouping too, not just the bins.
        EXPECT_EQ(pool[0].toBytes(), expected) << "trial " << trial;
    }
}

// Block lists concatenate in list order; merging is a fold.
TEST(MergeStates, BlockListsConcatenateInListOrder) {
    const Measured m = measure(0x3F, {sources[0], sources[1], sources[2]});
    const MeterState merged = phonalis::mergeStates(m.states);
    std::vector<double> expected;
    for (const MeterState& s : m.states) {
        // Gating blocks are appended source by source, which gives the order the merged list must
        // have.
        expected.insert(expected.end(), s.blockList()->blocks().begin(), s.blockList()->blocks().end());
    }
    const std::vector<double> got(merged.blockList()->blocks().begin(), merged.blockList()->blocks().end());
    EXPECT_TRUE(phonalis::test::sameBytes(got, expected));
    // Grouping from the left here and from the right below, both against the merge in one go. The
    // order of the states stays the same, since for block lists it shows in the bytes.
    EXPECT_EQ(phonalis::mergeStates({phonalis::mergeStates({m.states[0], m.states[1]}), m.states[2]}).toBytes(),
              merged.toBytes());
    EXPECT_EQ(phonalis::mergeStates({m.states[0], phonalis::mergeStates({m.states[1], m.states[2]})}).toBytes(),
              merged.toBytes());
    // One block-list calculator holding the blocks in that order gives the same.
    BlockListCalculator one;
    for (const MeterState& s : m.states) {
        for (const double e : s.blockList()->blocks()) {
            one.addBlock(e);
        }
        for (const double e : s.blockList()->shortTermBlocks()) {
            one.addShortTermBlock(e);
        }
    }
    // Adding the same energies in the same order rounds the same way at each step, so the sums can
    // be compared by bits. That would not hold for another order of blocks.
    const phonalis::CountAndSum a = one.blockCountAndSum();
    const phonalis::CountAndSum b = merged.calculator().blockCountAndSum();
    EXPECT_EQ(a.count, b.count);
    EXPECT_TRUE(sameBits(a.sum, b.sum));
    EXPECT_TRUE(sameBits(BlockListCalculator::loudnessRangeMultiple({&one}), merged.loudnessRange()));
}

TEST(MergeStates, RefusesWhatCannotBeMerged) {
    Meter hist(2, 48000L, modeOf(0x7F));
    Meter list(2, 48000L, modeOf(0x3F));
    const MeterState h = MeterState::fromMeter(hist);
    const MeterState l = MeterState::fromMeter(list);
    struct Case {
        // Wrapped in a function so that the merge runs inside the try block of the loop below and
        // not while the table is built.
        std::function<void()> merge;
        const char* message;
    };
    const std::vector<Case> cases = {
        {[] { phonalis::mergeStates(std::vector<MeterState>{}); }, "mergeStates: the list of states is empty"},
        {[&] { phonalis::mergeStates(std::vector<const MeterState*>{&h, nullptr}); },
         "mergeStates: state 1 of the list is null"},
        {[&] { phonalis::mergeStates({h, h, l}); },
         "mergeStates: state 2 uses block lists but state 0 uses the histogram; states of the two calculator kinds "
         "cannot be merged"},
        {[&] {
             // The frame count is whatever the caller passes, so the overflow can be provoked
             // without feeding audio: 2^64 - 1 plus 1 would wrap round to 0.
             phonalis::mergeStates({MeterState::fromMeter(list, std::numeric_limits<std::uint64_t>::max()),
                                    MeterState::fromMeter(list, 1)});
         },
         "mergeStates: the frame counts add up to more than 2^64 - 1"},
    };
    for (const Case& c : cases) {
        try {
            c.merge();
            // Reached when the merge went through. An exception of another type is not caught
            // below and fails the test as well.
            ADD_FAILURE() << "no exception for: " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// --- the byte format ---------------------------------------------------------

TEST(StateFormat, Crc32IsTheIeeeChecksum) {
    const std::string text = "123456789";
    const Bytes bytes(text.begin(), text.end());
    // 0xCBF43926 is the published check value of this CRC for the text "123456789", so the table,
    // the bit order and the final inversion are covered by one comparison.
    EXPECT_EQ(phonalis::detail::crc32(bytes), 0xCBF43926u);
    EXPECT_EQ(phonalis::detail::crc32({}), 0u);
}

// A writer of the documented layout, apart from the library's, for crafting
// states field by field.
struct Draft {
    // The defaults form a valid histogram state of one channel. In bytes: magic 0 to 3, version 4,
    // kind 6, reserved 7, total length 8 to 15, mode 16, channels 20, rate 24, frames 28, overall
    // peaks 36 and 44, then 16 bytes per channel. With one channel the contents start at byte 68,
    // which the expected messages refer to.
    std::uint16_t version = 1;
    std::uint8_t kind = 1;
    std::uint8_t reserved = 0;
    // Has to agree with kind: a mode with the histogram bit goes with kind 1, one without it with
    // kind 2. The reader refuses other pairings.
    std::uint32_t mode = 0x7F;
    std::uint32_t channels = 1;
    std::uint32_t rate = 48000;
    std::uint64_t frames = 96000;
    double samplePeak = 0.5;
    double truePeak = 0.625;
    // One pair of sample and true peak per channel. The overall peaks above must equal the largest
    // values in this list, so a case that changes one side alone trips that check.
    std::vector<std::pair<double, double>> channelPeaks = {{0.5, 0.625}};
    // Runs of bins: the number of runs, then first bin, run length and one count per bin. Counts
    // take seven bits per byte, lowest first, with the top bit set while more follow: 0x81 0x01 is
    // 1 + 1 * 128 = 129.
    Bytes contents = {1, 0, 10, 0, 2, 0, 3, 0x81, 0x01, 0, 0};  // gating bins 10, 11: 3 and 129; no short-term

    // Writes the fields without checking them, so invalid drafts can be encoded. Length and
    // checksum are nevertheless computed to match, which lets a bad field get past those two
    // checks and reach its own.
    Bytes encode() const {
        Bytes b = {0x50, 0x48, 0x53, 0x54};
        put(b, version, 2);
        b.push_back(kind);
        b.push_back(reserved);
        // Placeholder for the total length, which is known only after the contents have been
        // added.
        put(b, 0, 8);
        put(b, mode, 4);
        put(b, channels, 4);
        put(b, rate, 4);
        put(b, frames, 8);
        put(b, std::bit_cast<std::uint64_t>(samplePeak), 8);
        put(b, std::bit_cast<std::uint64_t>(truePeak), 8);
        for (const auto& [sp, tp] : channelPeaks) {
            put(b, std::bit_cast<std::uint64_t>(sp), 8);
            put(b, std::bit_cast<std::uint64_t>(tp), 8);
        }
        b.insert(b.end(), contents.begin(), contents.end());
        // The declared length covers the whole state, including the four checksum bytes that are
        // not yet there. The default draft has 79 bytes at this point and declares 83.
        const std::uint64_t length = b.size() + 4;
        for (int i = 0; i < 8; ++i) {
            b[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
        }
        // Must come last: the checksum covers everything before it, the patched length included.
        put(b, phonalis::detail::crc32(b), 4);
        return b;
    }
    // Appends the low n bytes of v, least significant first: 48000 is 0xBB80, so with n = 4 it
    // becomes 80 BB 00 00. Higher bits are dropped, and n may be at most 8, since a shift by 64 or
    // more is undefined.
    static void put(Bytes& b, std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) {
            b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }
};

Bytes u64Bytes(std::uint64_t v) {
    Bytes b;
    Draft::put(b, v, 8);
    return b;
}

Bytes concatBytes(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A state of different rates (version 2): no channel count or per-channel
// peaks, the frames per rate after the contents.
void asMixedRates(Draft& d, std::initializer_list<std::pair<std::uint32_t, std::uint64_t>> rates) {
    d.version = 2;
    // A merged state without a common channel count has no per-channel peaks, so the list is
    // cleared along with the count.
    d.channels = 0;
    d.rate = 0;
    d.channelPeaks.clear();
    // Appended to whatever the contents are now, so the blocks or histograms have to be set before
    // this call. The section is a 2-byte count followed by 12 bytes per rate. The frames field
    // stays as it is, and a valid draft needs rates that add up to it.
    Draft::put(d.contents, rates.size(), 2);
    for (const auto& [rate, frames] : rates) {
        Draft::put(d.contents, rate, 4);
        Draft::put(d.contents, frames, 8);
    }
}

TEST(StateFormat, TheDocumentedLayoutReadsAndWritesBack) {
    const Bytes bytes = Draft{}.encode();
    const MeterState s = MeterState::fromBytes(bytes);
    EXPECT_EQ(s.toBytes(), bytes);
    // One run starting at bin 10 with two counts fills bins 10 and 11, and together they make the
    // 3 + 129 = 132 blocks checked below.
    EXPECT_EQ(s.histogram()->blockHistogram()[10], 3u);
    EXPECT_EQ(s.histogram()->blockHistogram()[11], 129u);
    EXPECT_EQ(s.blockCount(), 132u);
    EXPECT_EQ(s.frames(), 96000u);
    EXPECT_EQ(s.truePeak(0), 0.625);

    Draft blocks;
    // The same layout with block lists. Kind and mode change together, and channel count and rate
    // of 0 make it look like the result of a merge.
    blocks.kind = 2;
    blocks.mode = 0x3F;
    blocks.channels = 0;
    blocks.rate = 0;
    blocks.channelPeaks.clear();
    // Both counts come first, 2 gating and 1 short-term, then the energies in the same order: 0.25
    // and 0.5 are gating blocks, 0.125 is the short-term one.
    blocks.contents = concatBytes({u64Bytes(2), u64Bytes(1), u64Bytes(std::bit_cast<std::uint64_t>(0.25)),
                                   u64Bytes(std::bit_cast<std::uint64_t>(0.5)),
                                   u64Bytes(std::bit_cast<std::uint64_t>(0.125))});
    const MeterState b = MeterState::fromBytes(blocks.encode());
    EXPECT_EQ(b.toBytes(), blocks.encode());
    EXPECT_EQ(b.blockList()->blocks().size(), 2u);
    EXPECT_EQ(b.blockList()->shortTermBlocks().front(), 0.125);
    EXPECT_EQ(b.channels(), 0);
}

TEST(StateFormat, VersionTwoCarriesTheFramesPerRate) {
    Draft d;
    // 44100 + 51900 = 96000, the frame total of the default draft, as the reader requires.
    asMixedRates(d, {{44100, 44100}, {48000, 51900}});
    const Bytes bytes = d.encode();
    const MeterState s = MeterState::fromBytes(bytes);
    EXPECT_EQ(s.toBytes(), bytes);
    EXPECT_EQ(s.framesPerRate(), (std::vector<MeterState::RateFrames>{{44100, 44100}, {48000, 51900}}));
    // One second at 44100 Hz plus 51900 / 48000 = 1.08125 s. Each rate's frames are divided by
    // their own rate before the addition.
    EXPECT_TRUE(sameBits(s.durationSeconds(), 1.0 + 51900.0 / 48000.0));
    EXPECT_TRUE(s.sampleRatesDiffer());
    EXPECT_TRUE(s.channelCountsDiffer());

    // A state of different rates stored as version 1 reads as before, its
    // split unknown.
    Draft old;
    old.channels = 0;
    old.rate = 0;
    old.channelPeaks.clear();
    const MeterState unknown = MeterState::fromBytes(old.encode());
    // It is also written as version 1 again, so reading and rewriting a stored state does not
    // alter its bytes.
    EXPECT_EQ(unknown.toBytes(), old.encode());
    EXPECT_TRUE(unknown.framesPerRate().empty());
    // NaN marks a duration that cannot be computed, so it cannot be mistaken for a programme of
    // zero seconds.
    EXPECT_TRUE(std::isnan(unknown.durationSeconds()));
}

// A state of different rates from a version-1 store has no split: merged
// with anything, the duration stays unknown.
TEST(MergeStates, AnUnknownSplitStaysUnknown) {
    // One source at 48000 Hz and one at 44100 Hz, so the split holds two entries and takes 2 + 2 *
    // 12 = 26 bytes, directly before the checksum. The bytes cut off below are these 26 and the 4
    // of the checksum.
    const Measured m = measure(0x7F, {sources[0], sources[1]});
    Bytes old = phonalis::mergeStates(m.states).toBytes();
    ASSERT_EQ(old[4], 2);
    // The same state as version 1 would have written it: without the split.
    old.resize(old.size() - 4 - (2 + 2 * 12));
    old[4] = 1;
    for (int i = 0; i < 8; ++i) {
        // The checksum has been cut off as well, so its 4 bytes are added to the size. Length and
        // version have to be right before the checksum is computed over them.
        old[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((old.size() + 4) >> (8 * i));
    }
    Draft::put(old, phonalis::detail::crc32(old), 4);
    const MeterState unknown = MeterState::fromBytes(old);
    // Adding a state whose split is known does not help, since the frames of the other one still
    // cannot be assigned to rates. The result is therefore written as version 1 again.
    EXPECT_TRUE(std::isnan(phonalis::mergeStates({unknown, m.states[0]}).durationSeconds()));
    EXPECT_TRUE(phonalis::mergeStates({unknown, m.states[0]}).framesPerRate().empty());
    EXPECT_EQ(phonalis::mergeStates({unknown, m.states[0]}).toBytes()[4], 1);
    // Loudness rests on the blocks and not on the split, so it is unaffected by the loss.
    EXPECT_TRUE(sameBits(unknown.integrated(), phonalis::mergeStates(m.states).integrated()));
}

// A small state of each kind, cut at every length and with every byte
// changed: always a clean std::invalid_argument.
TEST(StateFormat, TruncatedAndFlippedBytesAreRejected) {
    for (const unsigned bits : {0x7Fu, 0x3Fu}) {
        Meter m(1, 48000L, modeOf(bits));
        feed(m, phonalis::test::sine(-23.0, 3.4, 48000, 1));
        // 3.4 s at 48000 Hz are 163200 frames, the count given here by hand.
        const Bytes bytes = MeterState::fromMeter(m, 163200).toBytes();
        // Makes sure that the uncut bytes are accepted, otherwise the rejections below would prove
        // nothing.
        ASSERT_NO_THROW((void)MeterState::fromBytes(bytes));
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
            try {
                (void)MeterState::fromBytes(cut);
                ADD_FAILURE() << "accepted " << n << " of " << bytes.size() << " bytes";
            } catch (const std::invalid_argument& e) {
                // Three stages of a cut: nothing at all, less than the 16-byte header, or a
                // complete header. From 16 bytes on the declared length can be read, so the
                // message can name the full size.
                const std::string expected = n == 0 ? "measurement state: no bytes (an empty buffer)"
                                             : n < 16
                                                 ? "measurement state: truncated at byte " + std::to_string(n) +
                                                       " of the 16-byte header"
                                                 : "measurement state: truncated at byte " + std::to_string(n) +
                                                       " of " + std::to_string(bytes.size());
                EXPECT_EQ(e.what(), expected);
            }
        }
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // Flips the lowest bit, the highest bit and all bits of the byte. A CRC-32 detects any
            // change confined to one byte, so damage that passes the field checks is still caught.
            for (const std::uint8_t flip : {0x01, 0x80, 0xFF}) {
                Bytes bad = bytes;
                bad[i] ^= flip;
                try {
                    (void)MeterState::fromBytes(bad);
                    ADD_FAILURE() << "accepted a flip of byte " << i;
                } catch (const std::invalid_argument& e) {
                    // rfind with position 0 tests whether the text begins with the prefix. The
                    // rest is left open because the check that fires depends on the byte: magic,
                    // version, length or checksum.
                    EXPECT_EQ(std::string(e.what()).rfind("measurement state: ", 0), 0u) << e.what();
                }
            }
        }
        Bytes longer = bytes;
        longer.push_back(0);
        EXPECT_THROW((void)MeterState::fromBytes(longer), std::invalid_argument);
    }
}

struct HostileCase {
    const char* name;
    // Applied to a fresh default Draft before it is encoded.
    std::function<void(Draft&)> change;
    const char* message;  // the whole message after "measurement state: "
    bool reseal = true;   // encode with a correct checksum
};

// The declared counts, gating first and short-term second, are independent of the number of
// energies given. That is how a case can announce 10^12 blocks and supply 8 bytes.
Bytes blockContents(std::uint64_t n, std::uint64_t m, std::initializer_list<double> energies) {
    Bytes b = concatBytes({u64Bytes(n), u64Bytes(m)});
    for (const double e : energies) {
        Draft::put(b, std::bit_cast<std::uint64_t>(e), 8);
    }
    return b;
}

// Switches kind and mode together, so the draft is consistent. A case that wants them to disagree
// has to set the mode after this call.
void asBlocks(Draft& d, Bytes contents) {
    d.kind = 2;
    d.mode = 0x3F;
    d.contents = std::move(contents);
}

// Each case starts from the valid draft and breaks one rule. Offsets in the messages follow from
// the layout: contents begin at byte 68 with one channel and at byte 52 for mixed rates, which
// have no channel peaks. The histogram's first run therefore starts at 70 and its first count at
// 74.
const std::vector<HostileCase> hostileCases = {
    {"wrong magic", [](Draft&) {}, "wrong magic number: not a phonalis measurement state", false},
    {"wrong version", [](Draft& d) { d.version = 7; }, "unsupported version 7 (this build reads versions 1 and 2)"},
    {"unknown kind", [](Draft& d) { d.kind = 3; }, "unknown kind 3 (1 histogram, 2 block list)"},
    {"reserved byte", [](Draft& d) { d.reserved = 1; }, "reserved byte 7 is 1, not 0"},
    {"histogram bit missing", [](Draft& d) { d.mode = 0x3F; },
     "mode 0x0000003f lacks the histogram bit but the contents are histograms"},
    {"histogram bit with block lists", [](Draft& d) { asBlocks(d, blockContents(0, 0, {})); d.mode = 0x7F; },
     "mode 0x0000007f has the histogram bit but the contents are block lists"},
    {"mode wider than 8 bits", [](Draft& d) { d.mode = 0x17F; }, "mode 0x0000017f is not an 8-bit meter mode"},
    {"65 channels", [](Draft& d) { d.channels = 65; }, "channel count 65 is not 1 to 64 (or 0 after a merge)"},
    {"huge channel count", [](Draft& d) { d.channels = 0xFFFFFFFF; },
     "channel count 4294967295 is not 1 to 64 (or 0 after a merge)"},
    {"rate too low", [](Draft& d) { d.rate = 15; }, "sample rate 15 Hz is not 16 to 2822400 Hz (or 0 after a merge)"},
    {"negative peak", [](Draft& d) { d.samplePeak = -0.5; d.channelPeaks[0].first = -0.5; },
     "the sample peak is -0.5, not a non-negative amplitude"},
    {"NaN true peak", [](Draft& d) { d.truePeak = std::numeric_limits<double>::quiet_NaN(); },
     "the true peak is nan, not a non-negative amplitude"},
    {"negative zero", [](Draft& d) { d.channelPeaks[0].first = -0.0; },
     "the sample peak of channel 0 is -0, not a non-negative amplitude"},
    {"true peak below sample peak", [](Draft& d) { d.channelPeaks[0] = {0.5, 0.25}; },
     "the true peak of channel 0 (0.25) is below its sample peak (0.5)"},
    {"overall peak not the channel maximum", [](Draft& d) { d.truePeak = 0.75; },
     "the overall peaks (0.5, 0.75) are not the largest channel peaks (0.5, 0.625)"},
    {"peaks cut short", [](Draft& d) { d.channels = 2; d.contents.clear(); },
     "a channel's sample peak at byte 68 runs past the end of the contents at byte 68"},
    {"run beyond bin 999", [](Draft& d) { d.contents = {1, 0, 0xE7, 0x03, 2, 0, 1, 1, 0, 0}; },
     "run 0 of the gating histogram at byte 70 (bins 999 to 1001) is empty, out of order, adjacent to the previous "
     "run or beyond bin 999"},
    {"adjacent runs", [](Draft& d) { d.contents = {2, 0, 10, 0, 1, 0, 1, 11, 0, 1, 0, 1, 0, 0}; },
     "run 1 of the gating histogram at byte 75 (bins 11 to 12) is empty, out of order, adjacent to the previous run "
     "or beyond bin 999"},
    {"empty run", [](Draft& d) { d.contents = {1, 0, 10, 0, 0, 0, 0, 0}; },
     "run 0 of the gating histogram at byte 70 (bins 10 to 10) is empty, out of order, adjacent to the previous run "
     "or beyond bin 999"},
    {"count of zero", [](Draft& d) { d.contents = {0, 0, 1, 0, 5, 0, 1, 0, 0}; },
     "bin 5 of the short-term histogram is listed with a count of 0"},
    {"count not in shortest form", [](Draft& d) { d.contents = {1, 0, 10, 0, 1, 0, 0x83, 0x00, 0, 0}; },
     "a bin count at byte 74 is not in its shortest form"},
    {"count beyond 64 bits",
     [](Draft& d) { d.contents = {1, 0, 10, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0}; },
     "a bin count at byte 74 exceeds 2^64 - 1"},
    {"counts adding beyond 64 bits",
     [](Draft& d) {
         // Nine bytes 0xFF give 63 set bits and the final 0x01 the 64th, so the first count is
         // 2^64 - 1 and valid by itself. The second count, 2, pushes the total beyond the range.
         d.contents = {1, 0, 10, 0, 2, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 2, 0, 0};
     },
     "the gating histogram declares more than 2^64 - 1 blocks"},
    {"huge run count", [](Draft& d) { d.contents = {0xFF, 0xFF}; },
     "a run's first bin at byte 70 runs past the end of the contents at byte 70"},
    {"10^12 blocks", [](Draft& d) { asBlocks(d, blockContents(1000000000000ull, 0, {0.5})); },
     "declares 1000000000000 gating and 0 short-term blocks, more than the 8 bytes left hold"},
    {"block counts wrapping around",
     [](Draft& d) { asBlocks(d, blockContents(1, std::numeric_limits<std::uint64_t>::max(), {0.5})); },
     "declares 1 gating and 18446744073709551615 short-term blocks, more than the 8 bytes left hold"},
    {"block below the absolute gate", [](Draft& d) { asBlocks(d, blockContents(0, 2, {0.5, 1e-9})); },
     "short-term block 1 has the energy 1.0000000000000001e-09, below the absolute gate (-70 LUFS)"},
    {"NaN block", [](Draft& d) { asBlocks(d, blockContents(1, 0, {std::numeric_limits<double>::quiet_NaN()})); },
     "gating block 0 has the energy nan, below the absolute gate (-70 LUFS)"},
    {"bytes left before the checksum", [](Draft& d) { d.contents.push_back(0); },
     "1 unread bytes before the checksum at byte 80"},
    {"version 2 of one rate", [](Draft& d) { d.version = 2; },
     "version 2 is for states of different sample rates, but the sample rate is 48000 Hz"},
    {"one listed rate", [](Draft& d) { asMixedRates(d, {{48000, 96000}}); },
     "lists 1 sample rates for a state of different rates (2 or more)"},
    {"rates cut short", [](Draft& d) { asMixedRates(d, {{44100, 0}, {48000, 96000}}); d.contents.pop_back(); },
     "the frames of a sample rate at byte 81 runs past the end of the contents at byte 88"},
    {"listed rate too low", [](Draft& d) { asMixedRates(d, {{15, 0}, {48000, 96000}}); },
     "listed sample rate 15 Hz is not 16 to 2822400 Hz"},
    {"rates not ascending", [](Draft& d) { asMixedRates(d, {{48000, 48000}, {44100, 48000}}); },
     "listed sample rate 44100 Hz does not ascend from 48000 Hz"},
    {"a rate listed twice", [](Draft& d) { asMixedRates(d, {{48000, 48000}, {48000, 48000}}); },
     "listed sample rate 48000 Hz does not ascend from 48000 Hz"},
    {"rate frames beyond 64 bits",
     [](Draft& d) { asMixedRates(d, {{44100, 1}, {48000, std::numeric_limits<std::uint64_t>::max()}}); },
     "the frames of the listed sample rates add up to more than 2^64 - 1"},
    {"rate frames not the total", [](Draft& d) { asMixedRates(d, {{44100, 1}, {48000, 96000}}); },
     "the frames of the listed sample rates add up to 96001, not to the 96000 frames measured"},
};

// Carries no state of its own; every case builds its draft afresh in the test.
class HostileBytes : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileBytes, AreRejectedWithTheirMessage) {
    const HostileCase& c = GetParam();
    Draft d;
    c.change(d);
    Bytes bytes = d.encode();
    if (!c.reseal) {
        // Done after encoding, so the checksum no longer fits either. The message about the magic
        // number shows that the reader looks at the magic first.
        bytes[0] = 'X';
    }
    try {
        (void)MeterState::fromBytes(bytes);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        // The full text is compared, so byte offsets and printed values are part of what is
        // tested. Changing a message in the library means changing the table.
        EXPECT_EQ(std::string(e.what()), std::string("measurement state: ") + c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HostileBytes, testing::ValuesIn(hostileCases),
                         [](const testing::TestParamInfo<HostileCase>& info) {
                             std::string name;
                             for (const char ch : std::string(info.param.name)) {
                                 // Test names may not contain spaces or signs, so "10^12 blocks"
                                 // becomes 10_12_blocks. The cast is needed because isalnum is
                                 // undefined for negative char values. Case names have to stay
                                 // distinct after the replacement.
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

TEST(StateFormat, HeaderFieldsAreCheckedBeforeTheContents) {
    // The default draft encodes to 83 bytes, which fits in the lowest length byte. The cases below
    // depend on that: setting bytes 8 and 15 alone gives exactly 2^63.
    const Bytes good = Draft{}.encode();
    struct Case {
        std::function<void(Bytes&)> change;
        std::string message;
    };
    // None of these changes renews the checksum. Getting a message about length or version
    // therefore shows that those fields are judged before the checksum, and huge declared lengths
    // are refused by comparison with the bytes given. The last case leaves the header intact and
    // ends at the checksum.
    const std::vector<Case> cases = {
        {[](Bytes& b) { b[8] = 0; b[15] = 0x80; }, "truncated at byte " + std::to_string(good.size()) + " of 9223372036854775808"},
        {[](Bytes& b) { std::fill(b.begin() + 8, b.begin() + 16, 0xFF); },
         "truncated at byte " + std::to_string(good.size()) + " of 18446744073709551615"},
        {[](Bytes& b) { std::fill(b.begin() + 8, b.begin() + 16, 0); b[8] = 5; },
         "declares a length of 5 bytes, less than its 20 bytes of header and checksum"},
        {[](Bytes& b) { b[8] = static_cast<std::uint8_t>(b[8] - 1); },
         "1 bytes after the end of the state (" + std::to_string(good.size() - 1) + " declared, " +
             std::to_string(good.size()) + " given)"},
        {[](Bytes& b) { b[4] = 3; }, "unsupported version 3 (this build reads versions 1 and 2)"},
        {[](Bytes& b) { b.back() ^= 1; }, "checksum mismatch"},
    };
    for (const Case& c : cases) {
        Bytes bad = good;
        c.change(bad);
        try {
            (void)MeterState::fromBytes(bad);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::invalid_argument& e) {
            // Compares the beginning of the text, so a message may go on after the part listed in
            // the table.
            EXPECT_EQ(std::string(e.what()).rfind("measurement state: " + c.message, 0), 0u) << e.what();
        }
    }
}

// The origin section: after the checksum, so that a state without one keeps
// its bytes (stored states stay readable), and checked like the rest.
TEST(StateFormat, OriginSectionFollowsTheStateAndReadsBack) {
    const Bytes plain = Draft{}.encode();
    const MeterState s = MeterState::fromBytes(plain);
    EXPECT_FALSE(s.origin().has_value());
    // The path contains the byte 0xE9, which is not valid UTF-8 in this place. It must come back
    // unchanged, as raw bytes and not as decoded text.
    const phonalis::StateOrigin origin{"d1/t\xe9.wav", 960044, 1700000000123456789};
    const Bytes with = s.withOrigin(origin).toBytes();
    // The section has 26 fixed bytes: 4 of tag, 4 of length, two 8-byte numbers and 2 for the path
    // length. The path's 9 bytes and 4 closing bytes follow, 39 in all.
    ASSERT_EQ(with.size(), plain.size() + 26 + origin.path.size() + 4);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), with.begin()));
    const Bytes section(with.begin() + static_cast<std::ptrdiff_t>(plain.size()), with.end());
    // The section's length counts the whole section, closing bytes included. Writing it as one
    // byte and three zeros works because 39 is below 256.
    const Bytes fixed = concatBytes({Bytes{0x50, 0x48, 0x53, 0x4F, static_cast<std::uint8_t>(section.size()), 0, 0, 0},
                                     u64Bytes(960044), u64Bytes(1700000000123456789),
                                     Bytes{static_cast<std::uint8_t>(origin.path.size()), 0}});
    EXPECT_EQ(Bytes(section.begin(), section.begin() + 26), fixed);

    const MeterState back = MeterState::fromBytes(with);
    EXPECT_EQ(back.origin(), origin);
    EXPECT_EQ(back.toBytes(), with);
    expectSameAnswers(back, s);
    // An origin belongs to one source, so a merge drops it, even a merge of a single state.
    EXPECT_FALSE(phonalis::mergeStates(std::vector<MeterState>{back}).origin().has_value());
    // One byte above the accepted path length. The limit is narrower than the 2-byte length field,
    // which could express up to 65535.
    EXPECT_THROW((void)s.withOrigin({std::string(4097, 'x'), 0, 0}), std::invalid_argument);

    // Starts behind the plain state, whose own bytes are covered by the flip test above, and
    // changes one bit in every byte of the section.
    for (std::size_t i = plain.size(); i < with.size(); ++i) {
        Bytes bad = with;
        bad[i] ^= 0x10;
        try {
            (void)MeterState::fromBytes(bad);
            ADD_FAILURE() << "accepted a flip of byte " << i;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).rfind("measurement state: ", 0), 0u) << e.what();
        }
    }
    // Nothing may follow the origin section either.
    Bytes longer = with;
    longer.push_back(0);
    EXPECT_THROW((void)MeterState::fromBytes(longer), std::invalid_argument);
}

// A stereo programme of a minute in the histogram kind fits in a few kilobytes.
TEST(StateFormat, HistogramStateOfAMinuteOfStereoIsSmall) {
    Meter m(2, 48000L, modeOf(0x7F));
    const std::uint64_t frames = feed(m, programme(48000, 2, 60.0, 11));
    const Bytes bytes = MeterState::fromMeter(m, frames).toBytes();
    // A histogram's size depends on the bins in use and not on the duration. As a block list, more
    // than 500 short-term energies of 8 bytes would take over 4000 bytes before any gating block
    // was counted.
    EXPECT_LT(bytes.size(), 4096u);
    EXPECT_GT(MeterState::fromBytes(bytes).shortTermBlockCount(), 500u);
}

}  // namespace

namespace {

// Counts that fit in each state but not in their sum are refused, not wrapped.
TEST(MergeStates, RefusesCountsBeyond64Bits) {
    Draft d;
    // A single bin with the count 2^64 - 1, the largest that can be written, and no short-term
    // blocks. The state is valid by itself, as the next check confirms.
    d.contents = {1, 0, 10, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0, 0};
    const MeterState full = MeterState::fromBytes(d.encode());
    EXPECT_EQ(full.blockCount(), std::numeric_limits<std::uint64_t>::max());
    try {
        (void)phonalis::mergeStates({full, full});
        ADD_FAILURE() << "merged";
    } catch (const std::invalid_argument& e) {
        // The frame totals add up to just 192000, so the refusal comes from the block counts and
        // not from the frames.
        EXPECT_STREQ(e.what(), "mergeStates: the gating block counts add up to more than 2^64 - 1");
    }
}

}  // namespace
