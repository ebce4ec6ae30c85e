// The programme measurement's shortcuts against its plain path, which walks
// every slice of the maxima frame by frame, interpolates every frame for the
// true peaks and runs every kernel one channel at a time: the bounds that
// leave slices unwalked, the true peaks bounded by a call's sample peaks, and
// memory handed from one measurement to the next give its figures bit for
// bit. Also the sample-peak pass in register lanes, and the NaN and infinities
// that pass finds for samplesFinite().

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <phonalis/phonalis.hpp>

#include "programme/window_maxima.hpp"
#include "signal/fp_mode_guard.hpp"
#include "support/signals.hpp"
#include "support/layout_signal.hpp"
#include "support/signal_paths.hpp"

namespace {

using phonalis::FrameData;
using phonalis::ProgrammeMeter;
using phonalis::ProgrammeOptions;
using phonalis::ProgrammeRecycler;
using phonalis::ProgrammeResult;
using phonalis::detail::SignalPath;
using phonalis::test::LayoutSignal;
using phonalis::test::sameBits;

constexpr double pi = 3.141592653589793;
using phonalis::test::nan;
using phonalis::test::inf;

using ProgrammePathTest = phonalis::test::SignalPathTest;
using phonalis::test::bitsOf;
using phonalis::test::calls;
using phonalis::test::fastPaths;
using phonalis::test::layoutSignal;

// Steady tone: every window within a hair of the loudest, so that nearly
// every slice needs its walk. Steady noise. Programme: noise whose level jumps
// every 0.2 to 0.7 s over 40 dB. Ramps: a level rising and falling smoothly,
// so that windows rise and fall through whole slices. Bursts: near silence
// with 400 ms tone bursts, louder each time, ending on every place around a
// slice boundary (its first frame, the second, the middle, the last two).
// Tiny: noise so quiet that its squares are subnormal. NonFinite: programme
// noise with a NaN in the first channel and an infinity in the last.
enum class Kind { Tone, Noise, Programme, Ramps, Bursts, Tiny, NonFinite };

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Tone: return "tone";
        case Kind::Noise: return "noise";
        case Kind::Programme: return "programme";
        case Kind::Ramps: return "ramps";
        case Kind::Bursts: return "bursts";
        case Kind::Tiny: return "tiny";
        default: return "nonfinite";
    }
}

std::vector<double> samples(Kind kind, long rate, std::size_t channels, std::size_t frames, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> length(0.2, 0.7);
    std::uniform_real_distribution<double> level(-45.0, -5.0);
    const auto r = static_cast<double>(rate);
    const std::uint64_t s100 = (static_cast<std::uint64_t>(rate) + 5) / 10;
    const std::uint64_t slice = phonalis::detail::sliceFramesFor(static_cast<std::uint64_t>(rate), s100);
    // Bursts: ends at offsets 0, 1, slice / 2, slice - 2 and slice - 1 from a
    // slice boundary, one every 0.6 s.
    std::vector<std::size_t> burstEnds;
    const std::size_t offsets[] = {0, 1, slice / 2, slice > 1 ? slice - 2 : 0, slice - 1};
    for (std::size_t k = 0; k < 5; ++k) {
        const auto end = static_cast<std::size_t>((0.6 + 0.6 * static_cast<double>(k)) * r) / slice * slice;
        burstEnds.push_back(end + offsets[k]);
    }
    const auto burstFrames = static_cast<std::size_t>(0.4 * r);
    std::vector<double> out(frames * channels);
    double gain = 0.1;
    std::size_t nextJump = 0;
    for (std::size_t j = 0; j < frames; ++j) {
        if (j == nextJump) {
            gain = std::pow(10.0, level(rng) / 20.0);
            nextJump = j + static_cast<std::size_t>(length(rng) * r);
        }
        const double t = static_cast<double>(j) / r;
        for (std::size_t c = 0; c < channels; ++c) {
            double v = 0.0;
            switch (kind) {
                case Kind::Tone: v = 0.3 * std::sin(2.0 * pi * 997.0 * t + static_cast<double>(c)); break;
                case Kind::Noise: v = 0.1 * normal(rng); break;
                case Kind::Programme:
                case Kind::NonFinite: v = gain * normal(rng); break;
                case Kind::Ramps: v = std::pow(10.0, (-30.0 + 25.0 * std::sin(2.0 * pi * 0.7 * t)) / 20.0) * normal(rng); break;
                case Kind::Bursts: {
                    v = 1e-4 * normal(rng);
                    for (std::size_t k = 0; k < burstEnds.size(); ++k) {
                        if (j < burstEnds[k] && j + burstFrames >= burstEnds[k]) {
                            v = (0.05 + 0.04 * static_cast<double>(k)) * std::sin(2.0 * pi * 1000.0 * t);
                        }
                    }
                    break;
                }
                case Kind::Tiny: v = 1e-160 * normal(rng); break;
            }
            out[j * channels + c] = v;
        }
    }
    if (kind == Kind::NonFinite) {
        out[(frames / 2) * channels] = nan;
        out[(frames * 3 / 4) * channels + channels - 1] = channels > 1 ? inf : nan;
    }
    return out;
}

// Every figure of a result, bit for bit, as text for a readable failure.
std::vector<std::string> figures(const ProgrammeResult& r) {
    std::vector<std::string> out;
    for (const auto& field : phonalis::programmeFields()) {
        out.push_back(std::string(field.key) + "=" + bitsOf(r.*field.value));
    }
    out.push_back("samplePeak=" + bitsOf(r.samplePeak));
    out.push_back("truePeak=" + bitsOf(r.truePeak));
    for (std::size_t c = 0; c < r.channelPeaks.size(); ++c) {
        out.push_back("channel " + std::to_string(c) + " " + bitsOf(r.channelPeaks[c].samplePeak) + " " +
                      bitsOf(r.channelPeaks[c].truePeak));
    }
    if (r.curves) {
        for (std::size_t i = 0; i < r.curves->times.size(); ++i) {
            out.push_back("curve " + std::to_string(i) + " " + bitsOf(r.curves->momentary[i]) + " " +
                          bitsOf(r.curves->shortterm[i]));
        }
    }
    return out;
}

// The figures after every call (result(), which walks the unfinished slice)
// and at the end (finish()).
std::vector<std::vector<std::string>> measureOnPath(SignalPath path, const LayoutSignal& s, std::size_t layout,
                                                    long rate, const ProgrammeOptions& options,
                                                    const std::vector<std::size_t>& sizes) {
    phonalis::detail::setSignalPath(path);
    ProgrammeMeter p(phonalis::ChannelCount(static_cast<int>(s.channels())), phonalis::SampleRate(rate), options);
    std::vector<std::vector<std::string>> out;
    std::size_t done = 0;
    for (const std::size_t n : sizes) {
        p.addFrames(s.view(layout, done), n);
        done += n;
        out.push_back(figures(p.result()));
    }
    out.push_back(figures(p.finish()));
    return out;
}

struct OptionCase {
    const char* name;
    bool curves;
    std::uint64_t hopMs;
    bool multithreaded;
    bool truePeak;
};

const OptionCase optionCases[] = {
    {"plain options", false, 100, false, true},
    {"curves every 70 ms", true, 70, false, true},
    {"worker pool", false, 100, true, true},
    {"sample peaks only", false, 100, false, false},
};

class ProgrammeShortcuts : public ProgrammePathTest,
                           public testing::WithParamInterface<std::tuple<long, std::size_t, Kind>> {};

// Every figure after every call equals the plain path's, for calls of any
// size, curves on and off, through the worker pool and without true peaks.
TEST_P(ProgrammeShortcuts, GiveThePlainPathsFiguresAfterEveryCall) {
    const auto [rate, channels, kind] = GetParam();
    const auto frames = static_cast<std::size_t>(rate) * 33 / 10;
    const LayoutSignal s = layoutSignal(samples(kind, rate, channels, frames, 17), channels);
    const std::vector<std::vector<std::size_t>> splits = {{frames}, {4799, 1, 333, 9601}};
    for (const OptionCase& o : optionCases) {
        ProgrammeOptions options;
        options.curves = o.curves;
        options.curveHopMs = o.hopMs;
        options.multithreaded = o.multithreaded;
        options.truePeak = o.truePeak;
        for (std::size_t split = 0; split < splits.size(); ++split) {
            const std::vector<std::size_t> sizes = calls(splits[split], frames);
            // Float frames (the vector checks), and 16-bit planar for the rest.
            for (const std::size_t layout : {std::size_t{0}, std::size_t{5}}) {
                SCOPED_TRACE(testing::Message() << o.name << ", split " << split << ", layout " << layout);
                const auto plain = measureOnPath(SignalPath::Plain, s, layout, rate, options, sizes);
                for (const SignalPath path : fastPaths()) {
                    const auto fast = measureOnPath(path, s, layout, rate, options, sizes);
                    ASSERT_EQ(plain.size(), fast.size());
                    for (std::size_t i = 0; i < plain.size(); ++i) {
                        ASSERT_EQ(plain[i], fast[i]) << "path " << static_cast<int>(path) << ", after call " << i;
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RatesChannelsSignals, ProgrammeShortcuts,
                         testing::Combine(testing::Values(48000L, 44100L, 8000L, 1680L),
                                          testing::Values<std::size_t>(1, 2, 6),
                                          testing::Values(Kind::Tone, Kind::Noise, Kind::Programme, Kind::Ramps,
                                                          Kind::Bursts, Kind::Tiny, Kind::NonFinite)),
                         [](const auto& info) {
                             return std::to_string(std::get<0>(info.param)) + "Hz_" +
                                    std::to_string(std::get<1>(info.param)) + "ch_" +
                                    kindName(std::get<2>(info.param));
                         });

// A call whose samples take more than the 16 MiB whose sample peaks a
// programme takes ahead, in stretches: 64 channels of doubles (three
// stretches) or floats (two).
TEST_F(ProgrammePathTest, StretchesGiveThePlainPathsFigures) {
    constexpr long rate = 48000;
    constexpr std::size_t channels = 64;
    constexpr std::size_t frames = 2 * rate;
    const LayoutSignal s = layoutSignal(samples(Kind::Programme, rate, channels, frames, 23), channels);
    for (const std::size_t layout : {std::size_t{2}, std::size_t{1}}) {
        for (const std::vector<std::size_t>& split : {std::vector<std::size_t>{frames}, {30011, 4799}}) {
            SCOPED_TRACE(testing::Message() << "layout " << layout << ", " << split.size() << " call sizes");
            const std::vector<std::size_t> sizes = calls(split, frames);
            const auto plain = measureOnPath(SignalPath::Plain, s, layout, rate, {}, sizes);
            for (const SignalPath path : fastPaths()) {
                EXPECT_EQ(plain, measureOnPath(path, s, layout, rate, {}, sizes)) << "path " << static_cast<int>(path);
            }
        }
    }
}

// One call of several stretches gives the figures of the same frames in
// calls shorter than a stretch: every stretch's sample peaks are taken, also
// where a stretch does not end on a piece, so that a peak, and a NaN in a
// channel that is not measured, after the first stretch count.
TEST(ProgrammeStretches, OneLongCallGivesTheFiguresOfShortCalls) {
    constexpr long rate = 48000;
    constexpr std::size_t channels = 64;
    constexpr std::size_t frames = 2 * rate;  // doubles: three stretches; floats: two
    std::vector<double> v = samples(Kind::Programme, rate, channels, frames, 29);
    v[70001 * channels + 5] = 0.99;
    const LayoutSignal s = layoutSignal(v, channels);
    for (const std::size_t layout : {std::size_t{2}, std::size_t{1}}) {
        SCOPED_TRACE(testing::Message() << "layout " << layout);
        const auto whole = measureOnPath(SignalPath::Plain, s, layout, rate, {}, {frames});
        const auto pieces = measureOnPath(SignalPath::Plain, s, layout, rate, {}, calls({4800}, frames));
        EXPECT_EQ(whole.back(), pieces.back());
    }
    v[80003 * channels + 63] = std::numeric_limits<double>::quiet_NaN();
    const LayoutSignal poisoned = layoutSignal(v, channels);
    ProgrammeOptions options;
    options.roles.assign(channels, phonalis::Channel::Left);
    options.roles.back() = phonalis::Channel::Unused;
    for (const std::size_t layout : {std::size_t{2}, std::size_t{1}}) {
        ProgrammeMeter p(phonalis::ChannelCount(static_cast<int>(channels)), phonalis::SampleRate(rate), options);
        p.addFrames(poisoned.view(layout, 0), frames);
        EXPECT_FALSE(p.samplesFinite()) << "layout " << layout;
    }
}

// The maxima and curves run in the caller's floating-point mode on both
// paths: window means of extremely quiet doubles, which would be subnormal,
// are the same one by one and through the worker pool.
TEST(ProgrammeStretches, QuietDoublesGiveTheSameFiguresThroughThePool) {
    constexpr long rate = 48000;
    const std::size_t frames = 3 * static_cast<std::size_t>(rate);
    std::vector<double> v(frames, 0.0);
    for (std::size_t i = 0; i < frames; i += 997) {
        v[i] = 3e-153;
    }
    const LayoutSignal s = layoutSignal(v, 1);
    ProgrammeOptions options;
    options.curves = true;
    const auto alone = measureOnPath(SignalPath::Plain, s, 2, rate, options, calls({frames}, frames));
    options.multithreaded = true;
    EXPECT_EQ(alone, measureOnPath(SignalPath::Plain, s, 2, rate, options, calls({frames}, frames)));
}

// A recycler hands a finished measurement's memory to the next one of the
// same layout and rate: each measurement of the sequence gives the figures of
// one with new memory, also after one whose rings it poisoned with NaN, after
// clips shorter than the rings (whose old contents lie where the next clip's
// queries read silence) and around clips that do not fit. The meter's ring
// queries right after a short first call read silence where nothing was
// written, as a new meter's do.
TEST(ProgrammeRecycler, GivesTheFiguresOfNewMemory) {
    struct Clip {
        int channels;
        long rate;
        double seconds;
        Kind kind;
        bool multithreaded;
        bool curves;
    };
    const Clip clips[] = {
        {2, 48000, 4.0, Kind::Programme, false, false}, {2, 48000, 0.7, Kind::Tone, false, false},
        {2, 48000, 3.5, Kind::NonFinite, false, true},  {2, 48000, 1.3, Kind::Noise, false, false},
        {6, 48000, 2.0, Kind::Programme, false, false}, {2, 48000, 0.2, Kind::Bursts, false, false},
        {2, 44100, 3.4, Kind::Ramps, false, false},     {2, 44100, 2.1, Kind::Programme, true, false},
        {2, 44100, 5.0, Kind::Tone, false, false},      {1, 44100, 1.0, Kind::Noise, false, true},
    };
    ProgrammeRecycler recycler;
    EXPECT_EQ(recycler.heldBytes(), 0u);
    unsigned seed = 3;
    for (const Clip& clip : clips) {
        SCOPED_TRACE(testing::Message() << clip.channels << " channels, " << clip.rate << " Hz, " << clip.seconds
                                        << " s, " << kindName(clip.kind));
        const auto frames = static_cast<std::size_t>(clip.seconds * static_cast<double>(clip.rate));
        const auto c = static_cast<std::size_t>(clip.channels);
        const LayoutSignal s = layoutSignal(samples(clip.kind, clip.rate, c, frames, ++seed), c);
        ProgrammeOptions options;
        options.multithreaded = clip.multithreaded;
        options.curves = clip.curves;
        const phonalis::ChannelCount channels(clip.channels);
        const phonalis::SampleRate rate(clip.rate);
        ProgrammeMeter fresh(channels, rate, options);
        ProgrammeMeter reused(channels, rate, options, recycler);
        // A short first call, then the ring queries, then the rest.
        const std::size_t first = std::min<std::size_t>(frames, static_cast<std::size_t>(clip.rate) / 2);
        for (ProgrammeMeter* p : {&fresh, &reused}) {
            p->addFrames(s.view(0, 0), first);
        }
        EXPECT_TRUE(sameBits(fresh.meter().loudnessMomentary(), reused.meter().loudnessMomentary()));
        EXPECT_TRUE(sameBits(fresh.meter().loudnessShortterm(), reused.meter().loudnessShortterm()));
        EXPECT_TRUE(sameBits(fresh.meter().loudnessWindow(2900), reused.meter().loudnessWindow(2900)));
        for (ProgrammeMeter* p : {&fresh, &reused}) {
            p->addFrames(s.view(0, first), frames - first);
        }
        EXPECT_TRUE(sameBits(fresh.meter().loudnessShortterm(), reused.meter().loudnessShortterm()));
        EXPECT_EQ(figures(fresh.finish()), figures(reused.finish(recycler)));
        EXPECT_GT(recycler.heldBytes(), 0u);
    }
    ProgrammeRecycler moved(std::move(recycler));
    EXPECT_GT(moved.heldBytes(), 0u);
}

// A programme measurement destroyed unfinished, or finished without the
// recycler, leaves the recycler as it was; one built with a recycler whose
// memory does not fit keeps that memory in the recycler.
TEST(ProgrammeRecycler, KeepsWhatItDoesNotHandOn) {
    const auto audio = phonalis::test::sine(-20.0, 1.0, 48000);
    std::vector<float> stereo(audio.size() * 2);
    for (std::size_t j = 0; j < audio.size(); ++j) {
        stereo[2 * j] = stereo[2 * j + 1] = audio[j];
    }
    ProgrammeRecycler recycler;
    {
        ProgrammeMeter p(2, 48000, {}, recycler);
        p.addFrames(stereo.data(), audio.size());
        p.finish(recycler);
    }
    const std::size_t held = recycler.heldBytes();
    ASSERT_GT(held, 0u);
    {
        ProgrammeMeter mono(1, 48000, {}, recycler);  // does not fit: the recycler keeps its memory
        mono.addFrames(audio.data(), audio.size());
        EXPECT_EQ(recycler.heldBytes(), held);
        mono.finish();
        EXPECT_EQ(recycler.heldBytes(), held);
    }
    {
        ProgrammeMeter taken(2, 48000, {}, recycler);  // takes it, and is destroyed unfinished
        EXPECT_EQ(recycler.heldBytes(), 0u);
        taken.addFrames(stereo.data(), audio.size());
    }
    EXPECT_EQ(recycler.heldBytes(), 0u);
}

// samplesFinite() turns false at the first NaN or infinity in any channel,
// measured or not, in every frame layout (integer samples are always finite),
// with and without true peaks; the peaks are those of the plain path.
TEST(ProgrammeSamplesFinite, FollowEveryNonFiniteSample) {
    struct Case {
        const char* name;
        std::size_t channel;  // where the bad sample goes (6 channels: 3 is the LFE, not measured)
        double value;
    };
    const Case cases[] = {{"finite", 0, 0.25}, {"NaN in the LFE", 3, nan}, {"+inf in the LFE", 3, inf},
                          {"-inf in the last channel", 5, -inf}, {"NaN in the first channel", 0, nan}};
    constexpr long rate = 48000;
    constexpr std::size_t frames = 30000;
    for (const Case& c : cases) {
        std::vector<double> v = samples(Kind::Programme, rate, 6, frames, 5);
        v[20011 * 6 + c.channel] = c.value;
        const LayoutSignal s = layoutSignal(v, 6);
        for (std::size_t layout = 0; layout < 8; ++layout) {
            for (const bool truePeak : {true, false}) {
                SCOPED_TRACE(testing::Message() << c.name << ", layout " << layout << ", true peak " << truePeak);
                ProgrammeOptions options;
                options.truePeak = truePeak;
                ProgrammeMeter p(6, rate, options);
                const bool floats = layout < 4;
                for (std::size_t done = 0; done < frames; done += 7001) {
                    p.addFrames(s.view(layout, done), std::min<std::size_t>(7001, frames - done));
                    EXPECT_EQ(p.samplesFinite(), !floats || std::isfinite(c.value) || done + 7001 <= 20011)
                        << "after " << done << " frames";
                }
                const ProgrammeResult r = p.finish();
                EXPECT_EQ(p.samplesFinite(), !floats || std::isfinite(c.value));
                if (floats && std::isinf(c.value)) {
                    EXPECT_EQ(r.channelPeaks[c.channel].samplePeak, inf);
                }
                if (floats && std::isnan(c.value) && c.channel == 3) {
                    EXPECT_LT(r.channelPeaks[3].samplePeak, 1.0);  // NaN never counts
                }
            }
        }
    }
}

// The sample-peak pass of float frames in register lanes (1, 2, 6 and 8
// channels) and in rows (the others) against a plain loop in the meter's
// floating-point mode (subnormals read as zero): any frame count, the largest
// magnitude in the last frames, -0, subnormals, NaN (which never counts) and
// infinities.
TEST(SamplePeakLanes, EqualAPlainLoop) {
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (const std::size_t channels : {1, 2, 3, 6, 8, 9, 17}) {
        for (const std::size_t frames : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 33, 255, 256, 257, 1000}) {
            for (int variant = 0; variant < 4; ++variant) {
                std::vector<float> x(frames * channels);
                for (float& v : x) {
                    v = unit(rng) * (variant == 1 ? 1e-39f : 0.5f);
                }
                const std::size_t last = frames - 1;
                x[last * channels + channels - 1] = variant == 0 ? -0.9f : x[last * channels + channels - 1];
                if (variant == 2) {
                    x[(frames / 2) * channels] = std::numeric_limits<float>::quiet_NaN();
                    x[last * channels] = -0.0f;
                }
                if (variant == 3) {
                    x[(frames / 3) * channels + channels / 2] = -std::numeric_limits<float>::infinity();
                }
                phonalis::Meter m(static_cast<int>(channels), 48000, phonalis::Mode::SamplePeak);
                m.addFrames(x.data(), frames);
                const phonalis::FpModeGuard fpMode;
                for (std::size_t c = 0; c < channels; ++c) {
                    float expected = 0.0f;
                    for (std::size_t j = 0; j < frames; ++j) {
                        const float a = std::fabs(x[j * channels + c]);
                        expected = a > expected ? a : expected;
                    }
                    EXPECT_TRUE(sameBits(m.lastSamplePeak(static_cast<unsigned>(c)), expected))
                        << channels << " channels, " << frames << " frames, variant " << variant << ", channel " << c;
                }
            }
        }
    }
}

}  // namespace
