// The programme measurement against the meter it is built on (integrated
// loudness, range, gate and peaks to the last bit, for any split of the input
// and any layout), and its maxima and curves against a brute-force sum over
// every window.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <phonalis/phonalis.hpp>

#include "meter/impl.hpp"
#include "support/signals.hpp"

namespace {

using phonalis::Channel;
using phonalis::FrameData;
using phonalis::MeterState;
using phonalis::Mode;
using phonalis::ProgrammeMeter;
using phonalis::ProgrammeOptions;
using phonalis::ProgrammeResult;
using phonalis::detail::Meter;
using phonalis::detail::MeterInternals;
using phonalis::test::sameBits;

using phonalis::test::minusInfinity;

// Noise in segments of random length and level, with silent gaps, so that the
// loudest windows fall anywhere, not on the 100 ms grid.
std::vector<float> varyingNoise(double seconds, long rate, int channels, unsigned seed) {
    // The generator is seeded by the caller, so a test reads the same signal on each run. The
    // standard distributions may yield other values in another standard library, which is why the
    // tests compare with a reference computed from the same audio and store no expected loudness.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> length(0.03, 0.7);
    std::uniform_real_distribution<double> level(-45.0, 0.0);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const auto total = static_cast<std::size_t>(seconds * static_cast<double>(rate));
    std::vector<float> out;
    // Room for whole frames of interleaved samples: 6.5 s at 48000 Hz in stereo is 312000 frames,
    // hence 624000 floats.
    out.reserve(total * static_cast<std::size_t>(channels));
    while (out.size() < total * static_cast<std::size_t>(channels)) {
        // A segment lasts 30 to 700 ms, so at 48000 Hz between 1440 and 33600 frames. At the rates
        // used here that is at least one frame, which keeps the outer loop moving.
        const auto frames = static_cast<std::size_t>(length(rng) * static_cast<double>(rate));
        const bool silent = rng() % 5 == 0;
        // Levels are in dB and become a linear factor: -20 dB gives 0.1. The level is drawn for a
        // silent segment too, though its samples then ignore the gain and draw nothing from the
        // generator.
        const auto gain = static_cast<float>(std::pow(10.0, level(rng) / 20.0));
        // The length is tested between frames and not between samples, so the signal ends on a
        // whole frame even when the last segment is cut short.
        for (std::size_t f = 0; f < frames && out.size() < total * static_cast<std::size_t>(channels); ++f) {
            for (int c = 0; c < channels; ++c) {
                out.push_back(silent ? 0.0f : gain * unit(rng));
            }
        }
    }
    return out;
}

// Frames of an interleaved buffer. The division is exact for whole frames; samples of an
// incomplete last frame would be dropped.
std::size_t framesOf(const std::vector<float>& audio, int channels) {
    return audio.size() / static_cast<std::size_t>(channels);
}

// Feeds `audio` in calls of the given lengths, cycling through them.
void feedInPieces(ProgrammeMeter& p, const std::vector<float>& audio, int channels,
                  const std::vector<std::size_t>& pieces) {
    // `pieces` must not be empty and must hold a length above zero, or the loop could not advance.
    // Audio without frames leads to no addFrames call at all.
    const std::size_t frames = framesOf(audio, channels);
    std::size_t at = 0;
    for (std::size_t i = 0; at < frames; ++i) {
        // The last piece is clipped to what is left. For 5000 frames and the lengths 4799, 1, 333
        // the calls take 4799, 1 and 200 frames.
        const std::size_t n = std::min(pieces[i % pieces.size()], frames - at);
        p.addFrames(audio.data() + at * static_cast<std::size_t>(channels), n);
        at += n;
    }
}

// Comparing bits and not values lets unset figures match: a NaN is unequal to itself under ==, and
// the cases without true peaks have NaN on both sides. `what` names the figure in the failure
// message.
void expectSameDouble(double a, double b, const std::string& what) {
    EXPECT_TRUE(sameBits(a, b)) << what << ": " << a << " vs " << b;
}

// Every figure of two results, bit for bit.
void expectSameResult(const ProgrammeResult& a, const ProgrammeResult& b) {
    // Going through the table means a figure added to it is compared here without a change.
    // tooShort, channels and sampleRate are not part of this comparison; a test that needs them
    // checks them itself.
    for (const auto& field : phonalis::programmeFields()) {
        expectSameDouble(a.*field.value, b.*field.value, field.key);
    }
    // The size must match before the loop indexes both vectors. A failed ASSERT returns from this
    // helper only, so the calling test goes on with its next statement.
    ASSERT_EQ(a.channelPeaks.size(), b.channelPeaks.size());
    for (std::size_t c = 0; c < a.channelPeaks.size(); ++c) {
        expectSameDouble(a.channelPeaks[c].samplePeak, b.channelPeaks[c].samplePeak, "channel sample peak");
        expectSameDouble(a.channelPeaks[c].truePeak, b.channelPeaks[c].truePeak, "channel true peak");
    }
    EXPECT_EQ(a.frames, b.frames);
    // Curves must be present in both results or in neither; after that, testing `a` alone is
    // enough to read both.
    ASSERT_EQ(a.curves.has_value(), b.curves.has_value());
    if (a.curves) {
        // The loop uses the number of times as the length of the momentary and short-term vectors
        // too, so the three must run in parallel, one entry per point.
        ASSERT_EQ(a.curves->times.size(), b.curves->times.size());
        for (std::size_t i = 0; i < a.curves->times.size(); ++i) {
            expectSameDouble(a.curves->momentary[i], b.curves->momentary[i], "curve momentary");
            expectSameDouble(a.curves->shortterm[i], b.curves->shortterm[i], "curve short-term");
        }
    }
}

// The figures the meter answers itself, from a meter fed all frames at once.
void expectMeterFigures(const ProgrammeResult& r, const Meter& m, bool truePeak) {
    // The reference `m` must have been built with the same mode and fed the same samples in the
    // same layout as the programme. Equality to the last bit is asked for, so even another order
    // of summation on one side could break it.
    expectSameDouble(r.integratedLufs, m.loudnessGlobal(), "integrated");
    expectSameDouble(r.loudnessRangeLu, m.loudnessRange(), "range");
    expectSameDouble(r.relativeGateLufs, m.relativeThreshold(), "relative gate");
    expectSameDouble(r.samplePeak, m.samplePeak(), "sample peak");
    // The meter gives linear peaks, so the decibel figure is derived here with 20 log10: a peak of
    // 0.5 reads about -6.02 dBFS, and a peak of 0 gives minus infinity.
    expectSameDouble(r.samplePeakDbfs, 20.0 * std::log10(m.samplePeak()), "sample peak dBFS");
    if (truePeak) {
        expectSameDouble(r.truePeak, m.truePeak(), "true peak");
    } else {
        EXPECT_TRUE(std::isnan(r.truePeak));
        EXPECT_TRUE(std::isnan(r.truePeakDbtp));
    }
    // The channel count comes from the reference meter, and channelPeaks must hold at least that
    // many entries.
    for (unsigned c = 0; c < static_cast<unsigned>(m.getChannels()); ++c) {
        expectSameDouble(r.channelPeaks[c].samplePeak, m.samplePeak(c), "channel sample peak");
        if (truePeak) {
            expectSameDouble(r.channelPeaks[c].truePeak, m.truePeak(c), "channel true peak");
        }
    }
    // The two ends of the loudness range are read from the calculator inside the reference meter.
    // Its concrete type follows the mode, so the histogram flag picks the cast; a reference
    // dynamic_cast throws std::bad_cast if mode and calculator ever disagree. Each call passes a
    // list of one calculator.
    const auto& calculator = *MeterInternals::impl(m).calculator;
    const phonalis::LoudnessRangeBounds bounds =
        hasMode(m.getMode(), Mode::Histogram)
            ? phonalis::HistogramCalculator::loudnessRangeWithBounds(
                  {&dynamic_cast<const phonalis::HistogramCalculator&>(calculator)})
            : phonalis::BlockListCalculator::loudnessRangeWithBounds(
                  {&dynamic_cast<const phonalis::BlockListCalculator&>(calculator)});
    expectSameDouble(r.rangeLowLufs, bounds.low, "range low");
    expectSameDouble(r.rangeHighLufs, bounds.high, "range high");
}

// The rows below fill this by position, so the order of the three flags matters: swapping two of
// them would still compile and quietly change what is tested.
struct OptionsCase {
    const char* name;
    bool truePeak;
    bool histogram;
    bool multithreaded;
};

// The order of the rows matters: the split test compares the last row with the first, which may
// differ in nothing but `multithreaded`.
const OptionsCase optionCases[] = {
    {"block lists, true peak", true, false, false},
    {"histogram, true peak", true, true, false},
    {"block lists, sample peak only", false, false, false},
    {"block lists, worker pool", true, false, true},
};

// For each set of options one meter takes the whole signal in a single call. Each split of the
// same audio is then held against that meter, and against the first split for the maxima and
// curves, which expectMeterFigures does not cover.
TEST(ProgrammeMeter, AnySplitGivesTheMetersFiguresBitForBit) {
    constexpr long rate = 48000;
    constexpr int channels = 2;
    const auto audio = varyingNoise(7.3, rate, channels, 11);
    // The 100 ms step at 48000 Hz is (48000 + 5) / 10 = 4800 frames, so the lengths lie one below,
    // on and one above it. The last list mixes tiny pieces with one of 65537 frames, which spans
    // more than 13 steps.
    const std::vector<std::vector<std::size_t>> splits = {
        {framesOf(audio, channels)}, {1}, {4799}, {4800}, {4801}, {7, 13, 1009, 3, 65537, 4793}};
    std::vector<ProgrammeResult> byCase;
    for (const auto& c : optionCases) {
        ProgrammeOptions options;
        options.truePeak = c.truePeak;
        options.histogram = c.histogram;
        options.multithreaded = c.multithreaded;
        options.curves = true;
        // modeFor gives the reference the mode a programme with these options uses. With another
        // mode the calculator or the peaks could differ, and the bitwise comparison would mean
        // nothing.
        Meter reference(channels, rate, ProgrammeMeter::modeFor(options));
        reference.addFrames(audio.data(), framesOf(audio, channels));

        // Holds the result of the first split, the whole signal in one call. That split is not
        // skipped for the worker pool, so the optional is filled before it is dereferenced below.
        std::optional<ProgrammeResult> first;
        for (const auto& split : splits) {
            if (c.multithreaded && split.front() == 1) {
                continue;  // a pool hand-over per frame adds nothing but time
            }
            SCOPED_TRACE(std::string(c.name) + ", first piece " + std::to_string(split.front()));
            ProgrammeMeter p(channels, rate, options);
            feedInPieces(p, audio, channels, split);
            const ProgrammeResult r = p.result();
            expectMeterFigures(r, reference, c.truePeak);
            EXPECT_EQ(r.frames, framesOf(audio, channels));
            // The maxima and curves do not depend on the split either.
            if (first) {
                expectSameResult(r, *first);
            } else {
                first = r;
            }
        }
        byCase.push_back(*first);
    }
    // Through the worker pool (longer pieces) everything is as on one thread.
    expectSameResult(byCase[3], byCase[0]);
}

// The samples from frame `at` on, in the same layout; planar layouts point
// into a table of moved channel pointers that lives until the next call.
FrameData shifted(FrameData data, std::size_t at, int channels) {
    // Visiting keeps the type of the pointer: what comes back holds the same alternative of
    // FrameData as what went in, so addFrames still sees the layout under test.
    return std::visit(
        [&](auto src) -> FrameData {
            using Src = decltype(src);
            using Element = std::remove_cv_t<std::remove_pointer_t<Src>>;
            // A pointer to pointers is a planar layout, where each channel moves by `at` samples;
            // an interleaved pointer moves by `at` times the channel count. For frame 1000 of
            // three channels that is 1000 samples in each plane, or 3000 samples in one buffer.
            if constexpr (std::is_pointer_v<Element>) {
                // The table is static because the returned pointer refers to it after the lambda
                // has ended. There is one per pointer type, and the next call with that type
                // overwrites it, so a result must be used before shifting again.
                static std::vector<Element> moved;
                moved.assign(src, src + channels);
                for (auto& q : moved) {
                    q += at;
                }
                return static_cast<Src>(moved.data());
            } else {
                return src + at * static_cast<std::size_t>(channels);
            }
        },
        data);
}

// The same audio in each of the eight layouts, against a meter fed that layout.
TEST(ProgrammeMeter, EveryLayoutGivesTheMetersFigures) {
    // Rounding to integers changes the signal slightly, so the layouts do not share one set of
    // expected figures. Each gets its own reference meter, fed in one call, while the programme
    // takes the same data in uneven calls.
    constexpr long rate = 44100;
    constexpr int channels = 3;
    const auto audio = varyingNoise(4.2, rate, channels, 5);
    const std::size_t frames = framesOf(audio, channels);
    std::vector<std::vector<float>> f32(channels);
    std::vector<std::vector<double>> f64(channels);
    std::vector<std::vector<short>> i16(channels);
    std::vector<std::vector<int>> i32(channels);
    std::vector<double> f64i(audio.size());
    std::vector<short> i16i(audio.size());
    std::vector<int> i32i(audio.size());
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const auto c = i % channels;
        f64i[i] = audio[i];
        // Scaling by 32767 keeps a full-scale sample in range: 1.0 becomes 32767, where a factor
        // of 32768 would overflow a short. A sample of 0.5 gives 16383.5, which lround takes to
        // 16384.
        i16i[i] = static_cast<short>(std::lround(audio[i] * 32767.0));
        // The sample is widened first because a float cannot hold 2147483647: it would round to
        // 2147483648, one more than an int can take.
        i32i[i] = static_cast<int>(std::lround(static_cast<double>(audio[i]) * 2147483647.0));
        f32[c].push_back(audio[i]);
        f64[c].push_back(f64i[i]);
        i16[c].push_back(i16i[i]);
        i32[c].push_back(i32i[i]);
    }
    // Collects a pointer to the start of each plane. The pointers stay good only while the planes
    // live and do not grow, so this runs after the loop above has pushed the last sample.
    const auto pointers = [](const auto& planes) {
        std::vector<const typename std::decay_t<decltype(planes)>::value_type::value_type*> p;
        for (const auto& plane : planes) {
            p.push_back(plane.data());
        }
        return p;
    };
    const auto pf32 = pointers(f32);
    const auto pf64 = pointers(f64);
    const auto pi16 = pointers(i16);
    const auto pi32 = pointers(i32);
    // Interleaved and planar forms alternate for float, double, short and int. The pointer tables
    // are const, so their data() has the pointer-to-const-pointer type that the planar
    // alternatives take.
    const FrameData layouts[] = {audio.data(), pf32.data(), f64i.data(), pf64.data(),
                                 i16i.data(),  pi16.data(), i32i.data(), pi32.data()};
    for (const FrameData& data : layouts) {
        SCOPED_TRACE("layout " + std::to_string(data.index()));
        ProgrammeOptions options;
        Meter reference(channels, rate, ProgrammeMeter::modeFor(options));
        reference.addFrames(data, frames);
        ProgrammeMeter p(channels, rate, options);
        // Uneven calls, so that pieces start inside a call's samples.
        std::size_t at = 0;
        // The first five lengths add up to 35410 frames; the last asks for the whole signal and is
        // clipped to the rest. The second call starts at frame 1000, away from the 4410-frame step
        // of this rate, and the third holds a single frame.
        for (std::size_t n : {1000ul, 4410ul, 1ul, 20000ul, 9999ul, frames}) {
            n = std::min(n, frames - at);
            p.addFrames(shifted(data, at, channels), n);
            at += n;
        }
        expectMeterFigures(p.result(), reference, true);
    }
}

// The squared K-weighted samples the meter filtered, weighted and summed over
// channels per frame: a meter whose rings keep the whole signal.
std::vector<long double> frameEnergies(const std::vector<float>& audio, int channels, long rate,
                                       const std::vector<Channel>& roles) {
    const std::size_t frames = framesOf(audio, channels);
    // Filtering is left to a meter of its own, so the brute-force sums share the filter with the
    // code under test but not its windowing.
    Meter m(channels, rate, Mode::Momentary);
    for (std::size_t c = 0; c < roles.size(); ++c) {
        // Roles are set before the first frame goes in. An empty list leaves the default roles of
        // the channel count, as it does for a programme.
        m.setChannel(static_cast<std::uint32_t>(c), roles[c]);
    }
    // The window is given in milliseconds and the cast drops the fraction, so a second is added: a
    // signal of 6.5 s asks for 7500 ms. The ring then holds the signal with room to spare.
    m.setMaxWindow(static_cast<std::uint64_t>(1000.0 * static_cast<double>(frames) / static_cast<double>(rate)) +
                   1000);
    m.addFrames(audio.data(), frames);
    const auto& impl = MeterInternals::impl(m);
    // The loop below reads each channel from index 0 to `frames`, so the ring has to be at least
    // that long; in a shorter one the start of the signal would have been overwritten.
    EXPECT_GE(impl.audioDataFrames, frames);
    std::vector<long double> e(frames, 0.0L);
    for (int c = 0; c < channels; ++c) {
        if (impl.channelMap[static_cast<std::size_t>(c)] == Channel::Unused) {
            continue;
        }
        for (std::size_t k = 0; k < frames; ++k) {
            // The ring already holds squares, so a sample is weighted but not squared again. Both
            // factors are widened before the product, which keeps the sum in extended precision.
            e[k] += static_cast<long double>(impl.channelWeights[static_cast<std::size_t>(c)]) *
                    static_cast<long double>(impl.audioData[static_cast<std::size_t>(c)][k]);
        }
    }
    return e;
}

// Window sums from prefix sums in extended precision: the window of `length`
// frames ending at every frame.
struct BruteForce {
    // Entry k is the energy of the frames before frame k, so there is one entry more than frames,
    // and the energy from `begin` up to but not including `end` is prefix[end] - prefix[begin].
    std::vector<long double> prefix;

    explicit BruteForce(const std::vector<long double>& e) : prefix(e.size() + 1, 0.0L) {
        for (std::size_t k = 0; k < e.size(); ++k) {
            prefix[k + 1] = prefix[k] + e[k];
        }
    }
    double loudness(std::size_t end, std::size_t length) const {
        // A window that reaches back before the signal is cut at frame 0 but still divided by its
        // full length, so the missing frames count as silence. At 48000 Hz a short-term window
        // ending at frame 19200 divides the sum of 19200 frames by 144000.
        const std::size_t begin = end > length ? end - length : 0;
        return phonalis::energyToLoudness(static_cast<double>((prefix[end] - prefix[begin]) / length));
    }
    // Tries each window end from `from` to the last frame, both included. A signal shorter than
    // `from` leaves minus infinity, the same answer a programme gives for it.
    double maximum(std::size_t from, std::size_t length) const {
        double best = minusInfinity;
        for (std::size_t end = from; end < prefix.size(); ++end) {
            best = std::max(best, loudness(end, length));
        }
        return best;
    }
};

// An empty `roles` means the default roles for the channel count; otherwise there is one role per
// channel. The seed is fixed per row, so a failing row can be repeated alone.
struct SignalCase {
    long rate;
    int channels;
    std::vector<Channel> roles;
    double seconds;
    unsigned seed;
};

// Besides rates and layouts, the rows differ in how far the 3 s window can slide: the last lasts
// 3.05 s, so at 8000 Hz that window of 24000 frames is full for only about the final 400 frames.
const SignalCase signalCases[] = {
    {48000, 2, {}, 6.5, 1},
    {44100, 2, {}, 5.2, 2},
    {48000, 6, {}, 4.1, 3},  // 5.1 default roles: the LFE unused, surrounds 1.41
    {22050, 1, {}, 8.0, 4},
    {44101, 2, {Channel::DoubleWeight, Channel::Unused}, 4.4, 5},  // samplesIn100ms 4411, a prime
    {8000, 3, {}, 3.05, 6},
};

TEST(ProgrammeMeter, MaximaEqualABruteForceWindowAtEveryFrame) {
    for (const auto& c : signalCases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        const auto audio = varyingNoise(c.seconds, c.rate, c.channels, c.seed);
        ProgrammeOptions options;
        options.roles = c.roles;
        ProgrammeMeter p(c.channels, c.rate, options);
        // The three lengths add up to 5133 frames, which does not divide into 100 ms steps, so the
        // piece edges drift across the steps as the signal goes on.
        feedInPieces(p, audio, c.channels, {4799, 1, 333});
        const ProgrammeResult r = p.result();

        const BruteForce brute(frameEnergies(audio, c.channels, c.rate, c.roles));
        // The 100 ms step in frames, rounded to the nearest whole number: 4410 at 44100 Hz, 2205
        // at 22050 Hz. The window lengths are multiples of this step and not of the exact rate.
        const std::size_t s100 = (static_cast<std::size_t>(c.rate) + 5) / 10;
        EXPECT_NEAR(r.maxMomentaryLufs, brute.maximum(4 * s100, 4 * s100), 1e-9);
        // The short-term search also starts at 400 ms, long before its window of 30 steps is full.
        // The maximum therefore covers partly filled windows, divided by the full 3 s as in
        // BruteForce. The tolerance allows for sums formed in a different order and precision.
        EXPECT_NEAR(r.maxShorttermLufs, brute.maximum(4 * s100, 30 * s100), 1e-9);
        // Only the grid of block steps would have read less.
        double onGrid = minusInfinity;
        for (std::size_t end = 4 * s100; end <= framesOf(audio, c.channels); end += s100) {
            onGrid = std::max(onGrid, brute.loudness(end, 4 * s100));
        }
        // The grid ends are a subset of all frame ends, so the maximum can be no lower than
        // theirs; the margin absorbs rounding when the loudest window happens to lie on the grid.
        EXPECT_GE(r.maxMomentaryLufs, onGrid - 1e-9);
    }
}

// A lone burst placed off the grid: the maximum is the window that holds it.
TEST(ProgrammeMeter, MaximaFindABurstBetweenBlockSteps) {
    constexpr long rate = 48000;
    // The offsets put the start of the burst on a step, one frame after one, just short of half a
    // step, one frame into the second step, and 1211 frames past the step at 28800.
    for (std::size_t offset : {0ul, 1ul, 2399ul, 4801ul, 30011ul}) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        // In frames: silence up to the offset, 0.4 s for the burst and one second of silence
        // behind it. The factor 2 turns stereo frames into samples, here and in the copy below.
        std::vector<float> audio(2 * (offset + 19200 + 48000), 0.0f);
        const auto tone = phonalis::test::sine(-20.0, 0.4, rate);
        std::copy(tone.begin(), tone.end(), audio.begin() + static_cast<std::ptrdiff_t>(2 * offset));
        ProgrammeMeter p(2, rate);
        feedInPieces(p, audio, 2, {framesOf(audio, 2)});
        const BruteForce brute(frameEnergies(audio, 2, rate, {}));
        const ProgrammeResult r = p.result();
        EXPECT_NEAR(r.maxMomentaryLufs, brute.maximum(19200, 19200), 1e-9);
        // The 400 ms window is as long as the burst, so one position covers it entirely and reads
        // its level. A search on the 100 ms grid would lose part of an off-grid burst. The
        // tolerance leaves room for the filter settling at the edges.
        EXPECT_NEAR(r.maxMomentaryLufs, -20.0, 0.05);
        // The longest signal here has 97211 frames, fewer than the 144000 of a short-term window,
        // so the expected maximum comes from a partly filled window.
        EXPECT_NEAR(r.maxShorttermLufs, brute.maximum(19200, 144000), 1e-9);
    }
}

// Curves at the 100 ms hop are the meter's own momentary and short-term
// loudness at its block steps; other hops match the brute-force windows.
TEST(ProgrammeMeter, CurvesFollowTheMeterAndTheBruteForce) {
    for (const auto& c : signalCases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        // The seed is moved by 100 so that the curves see other audio than the maxima test. The
        // silence outlasts a 400 ms window: at 48000 Hz the points ending at frames 19200, 24000
        // and 28800 all fall within its 28800 frames.
        auto audio = varyingNoise(c.seconds, c.rate, c.channels, c.seed + 100);
        // 600 ms of digital silence first: the first points are minus infinity.
        std::fill_n(audio.begin(), static_cast<std::size_t>(c.rate) * 6 / 10 * static_cast<std::size_t>(c.channels),
                    0.0f);
        const std::size_t frames = framesOf(audio, c.channels);
        const std::size_t s100 = (static_cast<std::size_t>(c.rate) + 5) / 10;

        ProgrammeOptions options;
        options.roles = c.roles;
        options.curves = true;
        ProgrammeMeter p(c.channels, c.rate, options);
        feedInPieces(p, audio, c.channels, {frames});
        // The curves are copied out because result() returns a temporary here; a reference into it
        // would dangle after this line. The optional is filled because the options asked for
        // curves.
        const auto curves = *p.result().curves;

        // One meter in short-term mode answers both windows, and it needs the same roles as the
        // programme, or the channels would be weighted differently.
        Meter m(c.channels, c.rate, Mode::Shortterm);
        for (std::size_t ch = 0; ch < c.roles.size(); ++ch) {
            m.setChannel(static_cast<std::uint32_t>(ch), c.roles[ch]);
        }
        std::vector<double> momentary;
        std::vector<double> shortterm;
        std::size_t at = 0;
        // Only whole steps are fed, so a remainder at the end yields no point. Reading starts
        // after the fourth step, when the first momentary window is full.
        while (at + s100 <= frames) {
            m.addFrames(audio.data() + at * static_cast<std::size_t>(c.channels), s100);
            at += s100;
            if (at >= 4 * s100) {
                momentary.push_back(m.loudnessMomentary());
                shortterm.push_back(m.loudnessShortterm());
            }
        }
        // A point is stamped with the end of its window, so the first lies at four steps, 0.4 s at
        // 44100 Hz. The count is checked first because the loop below indexes both sides with the
        // same number.
        ASSERT_EQ(curves.times.size(), momentary.size());
        EXPECT_DOUBLE_EQ(curves.times.front(), static_cast<double>(4 * s100) / static_cast<double>(c.rate));
        bool silent = false;
        for (std::size_t i = 0; i < momentary.size(); ++i) {
            for (const auto& [got, want] : {std::pair{curves.momentary[i], momentary[i]},
                                            std::pair{curves.shortterm[i], shortterm[i]}}) {
                // Infinity needs an exact comparison: the difference of two infinities is NaN,
                // which no tolerance accepts. The flag proves that this branch was reached, so
                // that silence at the start is really tested.
                if (std::isinf(want)) {
                    EXPECT_EQ(got, want) << "point " << i;
                    silent = true;
                } else {
                    EXPECT_NEAR(got, want, 1e-9) << "point " << i;
                }
            }
        }
        EXPECT_TRUE(silent);

        const auto energies = frameEnergies(audio, c.channels, c.rate, c.roles);
        // A direct sum per window: quiet windows after loud ones stay exact.
        const auto direct = [&](std::size_t end, std::size_t length) {
            // Each window is summed afresh. A difference of prefix sums would carry the rounding
            // of all the loud audio before it, which can swamp the small energy of a quiet window.
            long double sum = 0.0L;
            for (std::size_t k = end > length ? end - length : 0; k < end; ++k) {
                sum += energies[k];
            }
            return phonalis::energyToLoudness(static_cast<double>(sum / length));
        };
        for (std::uint64_t hop : {1ul, 37ul, 250ul}) {
            // The options are reused with only the hop changed, so roles and curves stay as above.
            // Pieces of 2047 frames then make the points fall at varying places inside a call.
            options.curveHopMs = hop;
            ProgrammeMeter q(c.channels, c.rate, options);
            feedInPieces(q, audio, c.channels, {2047});
            const auto other = *q.result().curves;
            // The hop is rounded to whole frames: 37 ms at 44100 Hz is 1631.7 frames, so 1632.
            // Rounding happens once per hop length, so the points stay evenly spaced and no error
            // builds up.
            const std::size_t hopFrames = (hop * static_cast<std::size_t>(c.rate) + 500) / 1000;
            // The first point needs 400 ms and each further hop adds one. For 312000 frames at
            // 48000 Hz and a hop of 12000 frames, 292800 / 12000 leaves 24, so 25 points.
            ASSERT_EQ(other.times.size(), (frames - 4 * s100) / hopFrames + 1) << "hop " << hop;
            // A direct sum runs over up to 3 s of frames, so about 60 points spread over the curve
            // are checked. With 6101 points the step is 101; with fewer than 120 each point is
            // checked.
            const std::size_t step = std::max<std::size_t>(1, other.times.size() / 60);
            for (std::size_t i = 0; i < other.times.size(); i += step) {
                const std::size_t end = 4 * s100 + i * hopFrames;
                EXPECT_DOUBLE_EQ(other.times[i], static_cast<double>(end) / static_cast<double>(c.rate));
                const double m4 = direct(end, 4 * s100);
                const double s30 = direct(end, 30 * s100);
                if (std::isinf(m4)) {
                    EXPECT_EQ(other.momentary[i], m4);
                } else {
                    EXPECT_NEAR(other.momentary[i], m4, 1e-9) << "hop " << hop << " point " << i;
                }
                if (std::isinf(s30)) {
                    EXPECT_EQ(other.shortterm[i], s30);
                } else {
                    EXPECT_NEAR(other.shortterm[i], s30, 1e-9) << "hop " << hop << " point " << i;
                }
            }
        }
    }
}

TEST(ProgrammeMeter, NothingMeasuredGivesEmptyFigures) {
    constexpr long rate = 48000;
    struct Case {
        const char* name;
        std::vector<float> audio;
        bool tooShort;
    };
    // Two ways to have nothing to report: too few frames for one gating block (399 ms is 19152
    // frames, the block 19200), or enough frames but no loudness in them. Only the former sets
    // tooShort.
    const Case cases[] = {
        {"no frames", {}, true},
        {"399 ms of tone", phonalis::test::sine(-20.0, 0.399, rate), true},
        {"5 s of silence", std::vector<float>(2 * 5 * rate, 0.0f), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgrammeMeter p(2, rate);
        p.addFrames(c.audio.data(), framesOf(c.audio, 2));
        const ProgrammeResult r = p.result();
        EXPECT_EQ(r.tooShort, c.tooShort);
        EXPECT_EQ(r.integratedLufs, minusInfinity);
        EXPECT_EQ(r.maxMomentaryLufs, minusInfinity);
        EXPECT_EQ(r.maxShorttermLufs, minusInfinity);
        // The range is exactly 0 although both of its ends are minus infinity; taking it as their
        // difference would give NaN.
        EXPECT_EQ(r.loudnessRangeLu, 0.0);
        EXPECT_EQ(r.rangeLowLufs, minusInfinity);
        EXPECT_EQ(r.rangeHighLufs, minusInfinity);
        // With no block to average, the relative gate stays at the absolute gate of -70 LUFS. The
        // duration still counts the frames that were fed, 0.399 s for the short tone.
        EXPECT_EQ(r.relativeGateLufs, -70.0);
        EXPECT_EQ(r.durationS, static_cast<double>(framesOf(c.audio, 2)) / rate);
    }
    // Digital silence has a linear peak of 0, whose logarithm is minus infinity. That is a
    // measured value and must stay distinct from the NaN of a peak that was not measured.
    ProgrammeMeter silent(2, rate);
    const std::vector<float> zeros(2 * rate, 0.0f);
    silent.addFrames(zeros.data(), rate);
    EXPECT_EQ(silent.result().samplePeakDbfs, minusInfinity);
    EXPECT_EQ(silent.result().truePeakDbtp, minusInfinity);
    EXPECT_EQ(silent.result().channelPeaks.at(1).truePeakDbtp, minusInfinity);
}

// A NaN poisons the meter's filter from then on: the maxima keep the windows
// before it, and nothing reads out of bounds.
TEST(ProgrammeMeter, ANonFiniteSampleKeepsTheMaximaBeforeIt) {
    constexpr long rate = 48000;
    auto audio = varyingNoise(6.0, rate, 2, 31);
    // Frame 97234, a little past two seconds. Fed in pieces of 4801 frames it lies inside the 21st
    // call, so sound and poisoned frames meet in a single piece.
    const std::size_t bad = 2 * rate + 1234;
    // In interleaved stereo this is the second channel of the frame; the first stays finite, so
    // one bad channel is enough for what follows.
    audio[2 * bad + 1] = std::numeric_limits<float>::quiet_NaN();
    ProgrammeOptions options;
    options.curves = true;
    ProgrammeMeter poisoned(2, rate, options);
    feedInPieces(poisoned, audio, 2, {4801});
    // Fed everything up to, but not including, the bad frame. Its maxima are what the poisoned
    // programme must still report, where a NaN let into the comparison could have replaced them.
    ProgrammeMeter before(2, rate);
    feedInPieces(before, std::vector<float>(audio.begin(), audio.begin() + 2 * static_cast<std::ptrdiff_t>(bad)), 2,
                 {4801});
    const ProgrammeResult r = poisoned.result();
    EXPECT_NEAR(r.maxMomentaryLufs, before.result().maxMomentaryLufs, 1e-9);
    EXPECT_NEAR(r.maxShorttermLufs, before.result().maxShorttermLufs, 1e-9);
    // The last window lies well after the bad frame, yet its point is NaN because the filter
    // carries the NaN forward. Curves show this, while the maxima pass over it.
    EXPECT_TRUE(std::isnan(r.curves->momentary.back()));
    EXPECT_FALSE(poisoned.meter().filterStatesFinite());
}

// At 16 Hz a 1 ms hop is shorter than a frame: a point at every frame.
TEST(ProgrammeMeter, AHopShorterThanAFrameTakesEveryFrame) {
    // The hop of 1 ms is 0.016 of a frame and would round to 0, so it has to be raised to one
    // frame to advance. The 100 ms step here is (16 + 5) / 10 = 2 frames, and the 20 frames give
    // 13 points.
    ProgrammeOptions options;
    options.curves = true;
    options.curveHopMs = 1;
    ProgrammeMeter p(1, 16L, options);
    const std::vector<float> audio(20, 0.25f);
    p.addFrames(audio.data(), audio.size());
    EXPECT_EQ(p.result().curves->times.size(), 20u - 8u + 1u);  // from the 8th frame (4 sub-blocks of 2) on
}

TEST(ProgrammeMeter, RefusesBadOptionsAndSamples) {
    struct Case {
        const char* name;
        ProgrammeOptions options;
        const char* message;
    };
    // Each set of options has one bad setting, so a message can be traced to it. The hops 0 and
    // 60001 lie just outside the two ends of the allowed range.
    ProgrammeOptions threeRoles;
    threeRoles.roles = {Channel::Left, Channel::Right, Channel::Center};
    ProgrammeOptions noHop;
    noHop.curveHopMs = 0;
    ProgrammeOptions longHop;
    longHop.curveHopMs = 60001;
    const Case cases[] = {
        {"roles", threeRoles,
         "ProgrammeOptions::roles: 3 roles given for 2 channels; give one role per channel, or none for the "
         "default roles"},
        {"hop 0", noHop, "ProgrammeOptions::curveHopMs: 0 ms is outside the allowed range of 1 to 60000 ms"},
        {"hop 60001", longHop, "ProgrammeOptions::curveHopMs: 60001 ms is outside the allowed range of 1 to 60000 ms"},
    };
    // The whole text is compared, so rewording a message means changing it here too. An exception
    // of another type is not caught here and fails the test.
    for (const auto& c : cases) {
        try {
            ProgrammeMeter p(2, 48000L, c.options);
            ADD_FAILURE() << c.name << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // A bad channel count raises std::domain_error, which is not a std::invalid_argument: callers
    // that catch the latter for bad options will not catch this one.
    EXPECT_THROW(ProgrammeMeter(0, 48000L), std::domain_error);

    ProgrammeMeter p(2, 48000L);
    // The null pointer has a type so that it selects a layout; a bare nullptr would not say which
    // one is meant.
    const float* none = nullptr;
    EXPECT_THROW(p.addFrames(none, 10), std::invalid_argument);
    // The first channel is valid and the second is null, so the check has to look past the first
    // entry of the table, and the message has to name the channel by its index.
    const float left[4] = {};
    const float* planes[2] = {left, nullptr};
    try {
        p.addFrames(static_cast<const float* const*>(planes), 4);
        ADD_FAILURE() << "a null channel accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "ProgrammeMeter::addFrames: the sample pointer of channel 1 is null, with frames = 4");
    }
    // A null pointer is accepted when there are no frames to read. The count of 0 also shows that
    // the two refused calls above added nothing.
    p.addFrames(none, 0);
    EXPECT_EQ(p.frames(), 0u);
}

TEST(ProgrammeMeter, FinishKeepsTheFiguresAndShrinksTheMeter) {
    constexpr long rate = 48000;
    const auto audio = varyingNoise(5.0, rate, 2, 8);
    ProgrammeOptions options;
    options.curves = true;
    ProgrammeMeter p(2, rate, options);
    p.addFrames(audio.data(), framesOf(audio, 2));
    // Taken while the programme is still running, this is the yardstick for all that follows:
    // finish() itself, result() after it and a second finish() must all give the same bits.
    const ProgrammeResult before = p.result();
    EXPECT_FALSE(p.finished());
    expectSameResult(p.finish(), before);
    EXPECT_TRUE(p.finished());
    expectSameResult(p.result(), before);
    expectSameResult(p.finish(), before);
    // The meter answers what it measured, without its rings.
    const Meter& meter = p.meter();
    // Reads the released ring through the internals; the queries below then show that the loudness
    // figures and peaks do not need it.
    EXPECT_EQ(MeterInternals::impl(meter).audioDataFrames, 0u);
    EXPECT_EQ(meter.getChannels(), 2);
    EXPECT_EQ(meter.getSampleRate(), rate);
    EXPECT_EQ(meter.getMode(), ProgrammeMeter::modeFor(options));
    expectSameDouble(meter.loudnessGlobal(), before.integratedLufs, "integrated after finish");
    expectSameDouble(meter.loudnessRange(), before.loudnessRangeLu, "range after finish");
    expectSameDouble(meter.truePeak(), before.truePeak, "true peak after finish");
    for (unsigned c = 0; c < 2; ++c) {
        expectSameDouble(meter.samplePeak(c), before.channelPeaks[c].samplePeak, "channel sample peak after finish");
        expectSameDouble(meter.truePeak(c), before.channelPeaks[c].truePeak, "channel true peak after finish");
    }
    EXPECT_TRUE(meter.filterStatesFinite());
    // A state made from the bare meter needs the frame count passed in, while one made from the
    // programme does not. Their bytes must match, so finishing loses nothing that a state stores.
    EXPECT_EQ(phonalis::MeterState::fromMeter(meter, p.frames()).toBytes(),
              phonalis::MeterState::fromProgramme(p).toBytes());
    // What needs the rings says so.
    for (const auto& [name, query] : std::vector<std::pair<std::string, std::function<void()>>>{
             {"loudnessMomentary", [&] { (void)meter.loudnessMomentary(); }},
             {"loudnessShortterm", [&] { (void)meter.loudnessShortterm(); }},
             {"loudnessWindow", [&] { (void)meter.loudnessWindow(1000); }},
             {"addFrames", [&] { const_cast<Meter&>(meter).addFrames(audio.data(), 1); }},
             {"addFramesMT", [&] { const_cast<Meter&>(meter).addFramesMT(audio.data(), 1); }}}) {
        // Each name is also the start of the expected message, so the pair must stay in step. The
        // two feeding calls need the const_cast because meter() hands out a const reference.
        try {
            query();
            ADD_FAILURE() << name << " answered after finish()";
        } catch (const std::logic_error& e) {
            EXPECT_EQ(std::string(e.what()), name + ": the meter's audio rings were released when its programme "
                                                    "measurement was finished");
        }
    }
    EXPECT_EQ(p.channels(), 2);
    EXPECT_EQ(p.frames(), framesOf(audio, 2));
    // The programme refuses further frames itself, as does its meter above. This and the other
    // checks on `p` come before the move below, which takes its measurement away.
    EXPECT_THROW(p.addFrames(audio.data(), 1), std::logic_error);

    // Moving carries the finished figures along. The object left behind throws from result() and
    // meter(), but finished() can still be asked and answers false.
    ProgrammeMeter moved(std::move(p));
    expectSameResult(moved.result(), before);
    EXPECT_THROW((void)p.result(), std::logic_error);  // NOLINT: the moved-from object on purpose
    EXPECT_THROW((void)p.meter(), std::logic_error);
    EXPECT_FALSE(p.finished());
}

TEST(ProgrammeMeter, CombinedIsTheAlbumOfTheMultiMeterFunctions) {
    constexpr long rate = 48000;
    for (bool histogram : {false, true}) {
        SCOPED_TRACE(histogram ? "histogram" : "block lists");
        ProgrammeOptions options;
        options.histogram = histogram;
        std::vector<ProgrammeMeter> programmes;
        for (unsigned seed : {21u, 22u, 23u}) {
            // The remainder of the seed varies the length: 21, 22 and 23 give 4, 5 and 6 seconds.
            const auto audio = varyingNoise(4.0 + seed % 3, rate, 2, seed);
            programmes.emplace_back(2, rate, options);
            programmes.back().addFrames(audio.data(), framesOf(audio, 2));
        }
        // Kept from before the album is formed, to show at the end that a programme combined alone
        // gives the figures it gave while running.
        const ProgrammeResult running = programmes[2].result();
        programmes[0].finish();  // finished and running ones mix
        std::vector<const ProgrammeMeter*> list;
        std::vector<const Meter*> meters;
        double maxMomentary = minusInfinity;
        double truePeak = 0.0;
        std::uint64_t frames = 0;
        // Pointers are collected only now, as adding programmes could have moved the earlier ones
        // in memory. Windows do not run from one programme into the next, so the expected album
        // maximum is the largest of the single ones.
        for (const auto& p : programmes) {
            list.push_back(&p);
            meters.push_back(&p.meter());
            maxMomentary = std::max(maxMomentary, p.result().maxMomentaryLufs);
            truePeak = std::max(truePeak, p.result().truePeak);
            frames += p.frames();
        }
        const ProgrammeResult album = ProgrammeMeter::combined(list);
        expectSameDouble(album.integratedLufs, Meter::loudnessGlobalMultiple(meters), "album integrated");
        expectSameDouble(album.loudnessRangeLu,
                         histogram ? Meter::loudnessRangeMultipleHist(meters) : Meter::loudnessRangeMultipleBlocks(meters),
                         "album range");
        EXPECT_LE(album.rangeLowLufs, album.rangeHighLufs);
        // The range is compared to the bit above, but against its two ends only within a
        // tolerance, since subtracting them may round differently.
        EXPECT_NEAR(album.rangeHighLufs - album.rangeLowLufs, album.loudnessRangeLu, 1e-12);
        expectSameDouble(album.maxMomentaryLufs, maxMomentary, "album max momentary");
        expectSameDouble(album.truePeak, truePeak, "album true peak");
        EXPECT_EQ(album.frames, frames);
        EXPECT_EQ(album.channels, 2);

        // One programme alone is itself.
        const ProgrammeResult alone = ProgrammeMeter::combined({&programmes[2]});
        for (const auto& field : phonalis::programmeFields()) {
            expectSameDouble(alone.*field.value, running.*field.value, field.key);
        }
    }
    // Block lists and histograms cannot be merged, so a mixed list is refused, as are an empty
    // list and one with a null entry.
    ProgrammeOptions histogram;
    histogram.histogram = true;
    ProgrammeMeter a(2, rate);
    ProgrammeMeter b(2, rate, histogram);
    EXPECT_THROW(ProgrammeMeter::combined({&a, &b}), std::invalid_argument);
    EXPECT_THROW(ProgrammeMeter::combined({}), std::invalid_argument);
    EXPECT_THROW(ProgrammeMeter::combined({&a, nullptr}), std::invalid_argument);
}

// An album kept as results and states (what a batch of many files keeps) is the
// album of the programmes themselves, to the last bit: rates and channel
// counts that differ, true peaks not measured, silence and a programme too
// short for a block among them.
TEST(ProgrammeMeter, CombinedFromResultsAndStatesIsTheAlbumOfTheProgrammes) {
    // One programme of an album. `gain` scales the noise; a gain of 0 makes the part digital
    // silence of full length, unlike a part that is too short.
    struct Part {
        double seconds;
        long rate;
        int channels;
        float gain;
    };
    // In turn: one format at three levels; three rates with three channel counts; silence, a part
    // of 0.2 s and a normal one; and a single part of 0.3 s, so an album without one gating block.
    const std::vector<std::vector<Part>> albums = {
        {{4.0, 48000, 2, 1.0F}, {5.5, 48000, 2, 0.1F}, {3.2, 48000, 2, 0.5F}},
        {{4.0, 44100, 2, 1.0F}, {2.5, 48000, 1, 0.3F}, {6.0, 32000, 6, 0.05F}},
        {{3.0, 48000, 2, 0.0F}, {0.2, 48000, 2, 1.0F}, {4.0, 48000, 2, 0.7F}},
        {{0.3, 48000, 2, 1.0F}},
    };
    for (const bool histogram : {false, true}) {
        for (const bool truePeak : {true, false}) {
            for (std::size_t a = 0; a < albums.size(); ++a) {
                SCOPED_TRACE(std::string(histogram ? "histogram" : "block lists") + (truePeak ? "" : ", no true peak") +
                             ", album " + std::to_string(a));
                ProgrammeOptions options;
                options.histogram = histogram;
                options.truePeak = truePeak;
                std::vector<ProgrammeMeter> programmes;
                std::vector<ProgrammeResult> results;
                std::vector<MeterState> states;
                // Restarting the seed for each album gives the same audio under each combination
                // of options, and the increment gives its parts different noise.
                unsigned seed = 40;
                for (const Part& part : albums[a]) {
                    auto audio = varyingNoise(part.seconds, part.rate, part.channels, ++seed);
                    for (float& v : audio) {
                        v *= part.gain;
                    }
                    programmes.emplace_back(part.channels, part.rate, options);
                    programmes.back().addFrames(audio.data(), framesOf(audio, part.channels));
                    // The result comes from finish(), and the state is then taken from the
                    // finished programme, so neither needs the audio rings any more.
                    results.push_back(programmes.back().finish());
                    states.push_back(MeterState::fromProgramme(programmes.back()));
                }
                std::vector<const ProgrammeMeter*> meters;
                std::vector<const ProgrammeResult*> resultList;
                std::vector<const MeterState*> stateList;
                // A second loop, because the three vectors may move their elements while they
                // grow. Entry i of the results and entry i of the states must describe the same
                // programme.
                for (std::size_t i = 0; i < programmes.size(); ++i) {
                    meters.push_back(&programmes[i]);
                    resultList.push_back(&results[i]);
                    stateList.push_back(&states[i]);
                }
                const ProgrammeResult direct = ProgrammeMeter::combined(meters);
                const ProgrammeResult kept = ProgrammeMeter::combined(resultList, stateList);
                expectSameResult(kept, direct);
                // These three are compared here because expectSameResult leaves them out. In the
                // album of mixed formats the parts do not agree on rate or channels, yet both ways
                // must settle on the same answer.
                EXPECT_EQ(kept.tooShort, direct.tooShort);
                EXPECT_EQ(kept.channels, direct.channels);
                EXPECT_EQ(kept.sampleRate, direct.sampleRate);
            }
        }
    }
    ProgrammeMeter p(2, 48000L);
    const ProgrammeResult r = p.finish();
    const MeterState s = MeterState::fromProgramme(p);
    // The vector types are spelled out because two empty braces would not say which lists are
    // meant.
    EXPECT_THROW(ProgrammeMeter::combined(std::vector<const ProgrammeResult*>{},
                                          std::vector<const MeterState*>{}),
                 std::invalid_argument);
    // Results and states are paired by position, so lists of unequal length are refused, as is a
    // null state.
    EXPECT_THROW(ProgrammeMeter::combined({&r, &r}, {&s}), std::invalid_argument);
    EXPECT_THROW(ProgrammeMeter::combined({&r}, {nullptr}), std::invalid_argument);
    // The same measurement converted to a histogram no longer mixes with its block-list form, even
    // though both come from one programme.
    const MeterState h = s.toHistogram();
    EXPECT_THROW(ProgrammeMeter::combined({&r, &r}, {&s, &h}), std::invalid_argument);
}

TEST(ProgrammeMeter, FieldsAreTheScannerKeys) {
    // The order is part of what is checked, as well as the spelling. The loop below runs over the
    // table and indexes this list, so a figure added to the table needs its key here at the same
    // position.
    const char* keys[] = {"integrated_lufs",  "loudness_range_lu", "range_low_lufs",   "range_high_lufs",
                          "max_momentary_lufs", "max_shortterm_lufs", "sample_peak_dbfs", "true_peak_dbtp",
                          "duration_s",       "relative_gate_lufs"};
    ProgrammeResult r;
    double value = 1.0;
    for (std::size_t i = 0; i < phonalis::programmeFields().size(); ++i) {
        EXPECT_STREQ(phonalis::programmeFields()[i].key, keys[i]);
        // Writes 1, 2, 3 and so on through the table and reads them back by member name below. If
        // two rows pointed at one member, the later write would replace the earlier number; if two
        // rows were swapped, their numbers would be too.
        r.*phonalis::programmeFields()[i].value = value++;
    }
    // Every field is its own member.
    EXPECT_EQ(r.integratedLufs, 1.0);
    EXPECT_EQ(r.loudnessRangeLu, 2.0);
    EXPECT_EQ(r.rangeLowLufs, 3.0);
    EXPECT_EQ(r.rangeHighLufs, 4.0);
    EXPECT_EQ(r.maxMomentaryLufs, 5.0);
    EXPECT_EQ(r.maxShorttermLufs, 6.0);
    EXPECT_EQ(r.samplePeakDbfs, 7.0);
    EXPECT_EQ(r.truePeakDbtp, 8.0);
    EXPECT_EQ(r.durationS, 9.0);
    EXPECT_EQ(r.relativeGateLufs, 10.0);
}

}  // namespace
