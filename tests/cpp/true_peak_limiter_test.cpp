/*
 * Runs the true-peak limiter over synthetic programmes and checks its output sample by sample,
 * with its gains and statistics. The programmes are made once and shared; most tests set the gain
 * through gainOver, which measures a programme first, so that its peak lies a chosen number of
 * decibels over or under the ceiling. limitProgramme gives output aligned with the input, while
 * `stream` drives a TruePeakLimiter through process and flush and gets the same samples later by
 * the latency. Many comparisons are exact, so the order of multiplications and the point of
 * rounding to float are part of what is tested.
 */
#include "phonalis/true_peak_limiter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <type_traits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "phonalis/interpolator.hpp"
#include "phonalis/meter.hpp"
#include "signal/signal_path_hook.hpp"
#include "support/signals.hpp"

namespace phonalis {
namespace {

// Programmes that make a limiter work: interleaved doubles at full scale 1.0.
struct Programme {
    // The key that programmeNamed looks up, also printed in failures, so a changed name must be
    // changed in the tests too.
    std::string name;
    std::vector<double> samples;
    int channels;
    long rate;
};

std::size_t framesOf(double seconds, long rate) {
    // Rounds to the nearest frame, so that a product which comes out a hair under a whole number
    // does not lose a frame.
    return static_cast<std::size_t>(std::llround(seconds * static_cast<double>(rate)));
}

// Speech-like: bursts of filtered noise (syllables of 80 to 300 ms with pauses)
// and now and then a sharp click far above them.
std::vector<double> speechLike(double seconds, int channels, long rate, unsigned seed) {
    // The fixed seed gives the same programme in every run, so a failure can be repeated.
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const std::size_t frames = framesOf(seconds, rate);
    std::vector<double> out(frames * static_cast<std::size_t>(channels), 0.0);
    std::size_t j = 0;
    double low = 0.0;
    while (j < frames) {
        const std::size_t burst = framesOf(0.08 + 0.22 * uniform(rng), rate);
        const std::size_t pause = framesOf(0.02 + 0.2 * uniform(rng), rate);
        const double level = 0.05 + 0.15 * uniform(rng);
        for (std::size_t k = 0; k < burst && j < frames; ++k, ++j) {
            // A half sine over the burst: 0 at its start, 1 in its middle and near 0 at its end,
            // so that a syllable itself begins and ends without a click.
            const double shape = std::sin(test::pi * static_cast<double>(k) / static_cast<double>(burst));
            // A one-pole low-pass, drawn once per frame and shared by all channels. Its state
            // carries over from one burst to the next.
            low = 0.7 * low + 0.3 * gauss(rng);
            for (int c = 0; c < channels; ++c) {
                // Each channel adds noise of its own, stronger in the later ones: with two
                // channels the factors are 0.15 and 0.3. The channels thus peak in different
                // places, which the limiter's shared gain has to cover.
                out[j * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
                    level * shape * (low + 0.3 * gauss(rng) * (c + 1) / channels);
            }
        }
        // About three bursts in ten end in a click. The test of j keeps j - 2 from wrapping below
        // zero, and both click frames, j - 2 and j - 1, have been passed already and so lie inside
        // the vector.
        if (uniform(rng) < 0.3 && j > 2) {
            const double click = 0.4 + 0.5 * uniform(rng);
            const std::size_t at = j - 2;
            for (int c = 0; c < channels; ++c) {
                out[at * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = click;
                // The sign flips from one frame to the next, at a magnitude of 0.4 to 0.9, where
                // the level of a burst is at most 0.2.
                out[(at + 1) * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = -click;
            }
        }
        // The pause needs no writing, as the vector began as zeros. j may pass the end here, which
        // ends the loop.
        j += pause;
    }
    return out;
}

// Compressed music-like: a bass line, chords and noise, driven into a soft
// clipper so that the waveform sits near its peak most of the time.
std::vector<double> musicLike(double seconds, int channels, long rate, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    const std::size_t frames = framesOf(seconds, rate);
    std::vector<double> out(frames * static_cast<std::size_t>(channels));
    const double r = static_cast<double>(rate);
    for (std::size_t j = 0; j < frames; ++j) {
        const double t = static_cast<double>(j) / r;
        // For the first 50 ms of every half second the noise is much louder, like a drum hit.
        const double beat = std::fmod(t, 0.5) < 0.05 ? 1.0 : 0.0;
        for (int c = 0; c < channels; ++c) {
            // The channel number is a phase in radians on the 220 Hz part, and each channel draws
            // its own noise, so no two channels are alike.
            const double v = 0.5 * std::sin(2 * test::pi * 55.0 * t) + 0.25 * std::sin(2 * test::pi * 220.0 * t + c) +
                             0.2 * std::sin(2 * test::pi * 3310.0 * t) + 0.15 * noise(rng) + 0.6 * beat * noise(rng);
            // tanh stays within -1 and 1, so no sample passes 0.8 however large v gets: v = 1
            // gives 0.8 * tanh(2) = 0.77.
            out[j * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = 0.8 * std::tanh(2.0 * v);
        }
    }
    return out;
}

// A sine in every channel.
std::vector<double> tone(double seconds, int channels, long rate, double freq, double amplitude, double phase) {
    // The frequency is in hertz and the phase in radians. The amplitude may be above 1.0, as
    // nothing here clips.
    const std::size_t frames = framesOf(seconds, rate);
    std::vector<double> out(frames * static_cast<std::size_t>(channels));
    for (std::size_t j = 0; j < frames; ++j) {
        const double v =
            amplitude * std::sin(2 * test::pi * freq * static_cast<double>(j) / static_cast<double>(rate) + phase);
        for (int c = 0; c < channels; ++c) {
            out[j * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = v;
        }
    }
    return out;
}

using test::truePeakDbtp;

std::size_t framesIn(const Programme& p) { return p.samples.size() / static_cast<std::size_t>(p.channels); }

std::vector<Programme> makeProgrammes() {
    std::vector<Programme> p;
    for (long rate : {48000L, 44100L}) {
        for (int channels : {1, 2, 6}) {
            const std::string tag = std::to_string(rate) + "-" + std::to_string(channels);
            // The seed depends on the channel count, so programmes of different widths also differ
            // in content.
            p.push_back({"speech-" + tag, speechLike(6.0, channels, rate, 3 + channels), channels, rate});
            p.push_back({"music-" + tag, musicLike(4.0, channels, rate, 5 + channels), channels, rate});
        }
        const double r = static_cast<double>(rate);
        // Just under half the rate: 23520 Hz at 48 kHz. The samples of such a tone swing in size
        // from frame to frame, and the wave's peaks mostly fall between them.
        p.push_back({"nyquist-" + std::to_string(rate), tone(2.0, 2, rate, 0.49 * r, 0.9, 0.3), 2, rate});
        // EBU Tech 3341 cases 15 to 19, 6 dB louder.
        p.push_back({"case15-" + std::to_string(rate), tone(1.0, 2, rate, r / 4, 1.0, 0.0), 2, rate});
        // The samples fall at plus and minus 0.707 while the wave between them reaches 1.0, so the
        // true peak is 3 dB above the largest sample. A limiter that looked only at samples would
        // miss it.
        p.push_back({"case16-" + std::to_string(rate), tone(1.0, 2, rate, r / 4, 1.0, test::pi / 4), 2, rate});
        // The samples are 0.866, 0.866, 0 and the same negated: 1.25 dB under the wave's peak.
        p.push_back({"case17-" + std::to_string(rate), tone(1.0, 2, rate, r / 6, 1.0, test::pi / 3), 2, rate});
        // The largest samples are sin(67.5 degrees) = 0.924, 0.7 dB under the wave's peak.
        p.push_back({"case18-" + std::to_string(rate), tone(1.0, 2, rate, r / 8, 1.0, 3 * test::pi / 8), 2, rate});
        // The samples themselves are already at 1.99, about 6 dB over full scale, so the input
        // must not be taken to lie within -1 and 1.
        p.push_back({"case19-" + std::to_string(rate), tone(1.0, 2, rate, r / 4, 2.82, test::pi / 4), 2, rate});
    }
    p.push_back({"speech-96000-2", speechLike(3.0, 2, 96000, 21), 2, 96000});
    p.push_back({"speech-192000-2", speechLike(2.0, 2, 192000, 22), 2, 192000});
    return p;
}

// Made once for all the tests.
const std::vector<Programme>& programmes() {
    // Built at the first call and kept until the program ends, so references into it stay valid
    // for every test.
    static const std::vector<Programme> p = makeProgrammes();
    return p;
}

const Programme& programmeNamed(const std::string& name) {
    for (const Programme& p : programmes()) {
        if (p.name == name) {
            return p;
        }
    }
    // A wrong name throws and so fails the test, where an empty programme would let its loops pass
    // without checking anything.
    throw std::invalid_argument(name);
}


// The true peak as the limiter's detector reads it: the larger of the
// meter's and of the same Hann-windowed sinc over 24 frames at 8x. It also
// counts the interpolated samples just after the end (which a meter reads
// once anything follows).
double detectedPeakDbtp(const Programme& p) {
    std::vector<float> plain(p.samples.begin(), p.samples.end());
    // 64 frames of silence follow the programme, more than the 24 that the longest window spans,
    // so the last samples pass through every position of the window.
    plain.resize(plain.size() + 64 * static_cast<std::size_t>(p.channels), 0.0f);
    // 193 coefficients at 8x reach over (193 - 1) / 8 = 24 frames.
    Interpolator fine(193, 8, static_cast<std::uint32_t>(p.channels));
    fine.processChannels(static_cast<const float*>(plain.data()), plain.size() / static_cast<std::size_t>(p.channels),
                         0, static_cast<std::uint64_t>(p.channels));
    return std::max(truePeakDbtp(plain, p.channels, p.rate), 20.0 * std::log10(fine.peak()));
}

// The gain that puts the programme's detected true peak `overDb` above the ceiling.
double gainOver(const Programme& p, double ceiling, double overDb) {
    // For a peak of -3 dBTP, a ceiling of -1 and 6 dB over, the gain is -1 + 6 + 3 = 8 dB, which
    // brings the peak to +5 dBTP. A negative overDb leaves the peak under the ceiling.
    return ceiling + overDb - detectedPeakDbtp(p);
}

// One limiter setting to try. The order of the fields is that of the braces below, and differs
// from the order in TruePeakLimiterOptions.
struct OptionsCase {
    double lookAheadMs;
    double releaseMs;
    double overDb;
    double ceiling;
};

TEST(TruePeakLimiter, LimitedProgrammesMeasureAtOrUnderTheCeiling) {
    // The defaults; the shortest look-ahead with an instant release, whose
    // ramps vary the gain inside the interpolator's windows and need the
    // corrections; a long look-ahead and a deep reduction.
    const std::vector<OptionsCase> cases = {
        {2.0, 100.0, 6.0, -1.0}, {0.1, 0.0, 4.0, -1.0}, {10.0, 1000.0, 15.0, -6.0}};
    std::uint64_t corrections = 0;
    for (const Programme& p : programmes()) {
        for (const OptionsCase& c : cases) {
            TruePeakLimiterOptions o;
            o.lookAheadMs = c.lookAheadMs;
            o.releaseMs = c.releaseMs;
            o.ceilingDbtp = c.ceiling;
            o.gainDb = gainOver(p, c.ceiling, c.overDb);
            const std::size_t frames = framesIn(p);
            std::vector<float> out(p.samples.size());
            std::vector<double> outDouble(p.samples.size());
            const LimiterStatistics st =
                limitProgramme(FrameData(p.samples.data()), frames, p.channels, p.rate, o, out.data());
            // Limited again into doubles: the rounding to float moves samples a little and could
            // lift a peak, so the ceiling has to hold for both outputs.
            limitProgramme(FrameData(p.samples.data()), frames, p.channels, p.rate, o, outDouble.data());
            const std::string what = p.name + " look-ahead " + std::to_string(c.lookAheadMs);
            EXPECT_EQ(st.unmetWindows, 0u) << what;
            EXPECT_LE(truePeakDbtp(out, p.channels, p.rate), c.ceiling) << what;
            EXPECT_LE(truePeakDbtp(outDouble, p.channels, p.rate), c.ceiling) << what;
            // A meter that has measured something before has its ring at
            // another position, and sums each window in another order.
            for (std::size_t silence : {1, 5, 11, 23}) {
                EXPECT_LE(truePeakDbtp(out, p.channels, p.rate, silence), c.ceiling) << what << " after " << silence;
            }
            // The reduction is what the highest peak needs, and hardly more.
            EXPECT_GE(st.maxReductionDb, c.overDb - 0.01) << what;
            EXPECT_LE(st.maxReductionDb, c.overDb + 1.0) << what;
            corrections += st.corrections;
        }
    }
    EXPECT_GT(corrections, 0u);  // the corrections were exercised
}

// Streams `p` through a limiter in calls of the given sizes (cycled), then
// flushes; returns the delayed output and gains.
template <typename T, typename Src>
void stream(const Programme& p, Src data, const TruePeakLimiterOptions& o, const std::vector<std::size_t>& sizes,
            std::vector<T>& out, std::vector<double>& gains) {
    TruePeakLimiter l(p.channels, p.rate, o);
    const std::size_t frames = framesIn(p);
    const std::size_t ch = static_cast<std::size_t>(p.channels);
    // The output is longer than the input by the latency. The -7 marks frames that nobody wrote:
    // no gain or sample comes near it, so a gap shows up in the comparisons.
    out.assign((frames + l.latency()) * ch, T(-7));
    gains.assign(frames + l.latency(), -7.0);
    std::size_t at = 0;
    for (std::size_t i = 0; at < frames; ++i) {
        // The last call is cut to the frames that remain. At least one of the sizes must be above
        // zero, or the loop would not end.
        const std::size_t n = std::min(sizes[i % sizes.size()], frames - at);
        // A plain pointer to samples is interleaved input; a pointer to pointers is planar. The
        // choice is made at compile time because each branch is valid for its own kind of pointer
        // only.
        if constexpr (std::is_pointer_v<Src> && !std::is_pointer_v<std::remove_pointer_t<Src>>) {
            l.process(FrameData(data + at * ch), n, out.data() + at * ch, gains.data() + at);
        } else {
            std::vector<const std::remove_cv_t<std::remove_pointer_t<std::remove_pointer_t<Src>>>*> planes;
            for (std::size_t c = 0; c < ch; ++c) {
                // The plane pointers are built anew for each call, since each must point to the
                // frame where the call starts.
                planes.push_back(data[c] + at);
            }
            l.process(FrameData(static_cast<Src>(planes.data())), n, out.data() + at * ch, gains.data() + at);
        }
        at += n;
    }
    // Each call gave as many frames as it took, so the last latency() frames of the programme are
    // still inside. flush writes them behind the rest, and has to come after all the input.
    l.flush(out.data() + frames * ch, gains.data() + frames);
}

TEST(TruePeakLimiter, AnySplitGivesTheSameOutput) {
    for (const char* name : {"speech-48000-2", "music-44100-6", "speech-96000-2", "speech-192000-2"}) {
        const Programme& p = programmeNamed(name);
        TruePeakLimiterOptions o;
        o.gainDb = gainOver(p, -1.0, 5.0);
        const std::size_t frames = framesIn(p);
        const std::size_t ch = static_cast<std::size_t>(p.channels);
        std::vector<float> aligned(p.samples.size());
        std::vector<double> alignedGains(frames);
        // The reference: output and gains already lined up with the input, with the delay taken
        // out.
        limitProgramme(FrameData(p.samples.data()), frames, p.channels, p.rate, o, aligned.data(),
                       alignedGains.data());
        std::vector<float> whole;
        std::vector<double> wholeGains;
        // A single call with the whole programme, against which the other splits are compared.
        stream(p, p.samples.data(), o, {frames}, whole, wholeGains);
        const std::uint64_t latency = TruePeakLimiter(p.channels, p.rate, o).latency();
        // The stream is the aligned output delayed, silence first.
        for (std::size_t f = 0; f < latency; ++f) {
            EXPECT_EQ(wholeGains[f], 1.0);
            for (std::size_t c = 0; c < ch; ++c) {
                EXPECT_EQ(whole[f * ch + c], 0.0f);
            }
        }
        EXPECT_TRUE(std::equal(aligned.begin(), aligned.end(), whole.begin() + static_cast<std::ptrdiff_t>(latency * ch)))
            << p.name;
        EXPECT_TRUE(std::equal(alignedGains.begin(), alignedGains.end(),
                               wholeGains.begin() + static_cast<std::ptrdiff_t>(latency)));
        // Single frames, small mixed calls, calls around a few thousand frames, and thirds. When
        // the frame count does not divide by three, a short fourth call takes the rest.
        const std::vector<std::vector<std::size_t>> splits = {{1}, {7, 1, 48, 1000}, {4095, 3, 96}, {frames / 3}};
        for (const auto& sizes : splits) {
            std::vector<float> out;
            std::vector<double> gains;
            stream(p, p.samples.data(), o, sizes, out, gains);
            EXPECT_TRUE(out == whole && gains == wholeGains) << p.name << " in calls of " << sizes.front();
        }
        // Planar input gives the same, and so does double output (the same
        // values before rounding to float).
        std::vector<std::vector<double>> planes(ch, std::vector<double>(frames));
        for (std::size_t f = 0; f < frames; ++f) {
            for (std::size_t c = 0; c < ch; ++c) {
                planes[c][f] = p.samples[f * ch + c];
            }
        }
        std::vector<const double*> planePointers;
        for (const auto& plane : planes) {
            planePointers.push_back(plane.data());
        }
        std::vector<double> outDouble;
        std::vector<double> gains;
        // The cast gives the pointer the type that `stream` takes for planar input. The two sizes
        // are unlike the splits above, so this run tests a new split as well.
        stream(p, static_cast<const double* const*>(planePointers.data()), o, {333, 17}, outDouble, gains);
        EXPECT_EQ(gains, wholeGains);
        for (std::size_t i = 0; i < whole.size(); ++i) {
            // Rounding the double output must give the float output exactly. The first difference
            // ends the test, to avoid a message for every sample.
            ASSERT_EQ(static_cast<float>(outDouble[i]), whole[i]) << p.name << " at " << i;
        }
    }
}

TEST(TruePeakLimiter, ChannelsShareOneGainAndUnreducedFramesAreTheGainedInput) {
    for (const Programme& p : programmes()) {
        TruePeakLimiterOptions o;
        o.gainDb = gainOver(p, -1.0, 4.0);
        // The gain asked for, as a factor. The gains that the limiter reports do not contain it:
        // they hold only the reduction, and so are never above 1.0.
        const double gain = std::pow(10.0, o.gainDb / 20.0);
        const std::size_t frames = framesIn(p);
        const std::size_t ch = static_cast<std::size_t>(p.channels);
        std::vector<float> out(p.samples.size());
        std::vector<double> gains(frames);
        limitProgramme(FrameData(p.samples.data()), frames, p.channels, p.rate, o, out.data(), gains.data());
        std::size_t unreduced = 0;
        for (std::size_t f = 0; f < frames; ++f) {
            ASSERT_LE(gains[f], 1.0);
            unreduced += gains[f] == 1.0;
            for (std::size_t c = 0; c < ch; ++c) {
                const double x = p.samples[f * ch + c];
                // One gain for the frame; where it is 1.0, exactly x times the gain.
                ASSERT_EQ(out[f * ch + c], static_cast<float>(x * (gain * gains[f]))) << p.name << " frame " << f;
                if (gains[f] == 1.0) {
                    ASSERT_EQ(out[f * ch + c], static_cast<float>(x * gain));
                }
            }
        }
        // True when the name begins with "speech". The other programmes have no pauses, so the
        // gain need not come back to unity in them.
        if (p.name.rfind("speech", 0) == 0) {
            EXPECT_GT(unreduced, frames / 10) << p.name;  // the pauses between the peaks
        }
    }
}

TEST(TruePeakLimiter, AProgrammeUnderTheCeilingPassesUnchanged) {
    for (const char* name : {"speech-48000-1", "music-48000-6", "nyquist-44100"}) {
        const Programme& p = programmeNamed(name);
        TruePeakLimiterOptions o;
        o.gainDb = gainOver(p, -1.0, -0.01);  // its true peak 0.01 dB under the ceiling
        const double gain = std::pow(10.0, o.gainDb / 20.0);
        std::vector<double> out(p.samples.size());
        const LimiterStatistics st =
            limitProgramme(FrameData(p.samples.data()), framesIn(p), p.channels, p.rate, o, out.data());
        EXPECT_EQ(st.reducedFrames, 0u) << p.name;
        EXPECT_EQ(st.maxReductionDb, 0.0);
        EXPECT_EQ(st.frames, framesIn(p));
        for (std::size_t i = 0; i < out.size(); ++i) {
            // Compared as doubles and exactly: with no reduction the limiter may do nothing but
            // multiply by the gain.
            ASSERT_EQ(out[i], p.samples[i] * gain) << p.name << " at " << i;
        }
    }
}

TEST(TruePeakLimiter, LatencyIsCompensatedAndTheGainFallsBeforeThePeak) {
    for (long rate : {44100L, 48000L, 96000L, 192000L}) {
        const std::size_t frames = framesOf(2.0, rate);
        // The click comes half a second in, which leaves about 1.5 seconds for the release: at 48
        // kHz it is frame 24003 of 96000.
        const std::size_t n = frames / 4 + 3;
        std::vector<double> x(frames * 2, 0.0);
        for (std::size_t f = 0; f < frames; ++f) {
            // A quiet background at 0.01. With 9 dB of gain it reaches 0.028, far under the
            // ceiling at 0.89, so the click alone causes the reduction.
            x[2 * f] = x[2 * f + 1] = 0.01 * std::sin(0.05 * static_cast<double>(f));
        }
        x[2 * n] = 1.0;  // a click at frame n, 10 dB above the ceiling once gained
        x[2 * n + 1] = -0.5;
        TruePeakLimiterOptions o;
        o.ceilingDbtp = -1.0;
        o.gainDb = 9.0;
        std::vector<float> out(x.size());
        std::vector<double> gains(frames);
        const LimiterStatistics st = limitProgramme(FrameData(x.data()), frames, 2, rate, o, out.data(), gains.data());
        std::size_t loudest = 0;
        for (std::size_t f = 0; f < frames; ++f) {
            // Only a larger sample moves the index, so of equal ones the first is kept.
            loudest = std::fabs(out[2 * f]) > std::fabs(out[2 * loudest]) ? f : loudest;
        }
        EXPECT_EQ(loudest, n) << rate;
        // Exact even in float, because halving and negating a binary number lose nothing.
        EXPECT_EQ(out[2 * n + 1], -0.5f * out[2 * n]) << rate;  // the same gain in both channels
        // The gain falls over the look-ahead, and has its reduction at the click.
        const std::size_t look = TruePeakLimiter(2, rate, o).lookAheadFrames();
        const std::size_t window = 24;  // the detector's longest window
        // The first frame with a reduction. If there is none this is `frames`, the unsigned
        // difference n - start below wraps to a huge number, and the upper check fails.
        const std::size_t start = static_cast<std::size_t>(
            std::find_if(gains.begin(), gains.end(), [](double g) { return g < 1.0; }) - gains.begin());
        EXPECT_EQ(*std::min_element(gains.begin(), gains.end()), gains[n]) << rate;
        // With a look-ahead of 96 frames the fall must begin 95 to 120 frames before the click.
        // The room at the upper end is for the detector, whose window sees the click before the
        // click's own frame.
        EXPECT_GE(n - start, look - 1) << rate;
        EXPECT_LE(n - start, look + window) << rate;
        for (std::size_t f = start; f < n; ++f) {
            EXPECT_LE(gains[f + 1], gains[f]);  // falls without a bump
        }
        // Then returns to unity without a bump, well within a second at the
        // default 100 ms.
        for (std::size_t f = n; f + 1 < frames; ++f) {
            EXPECT_GE(gains[f + 1], gains[f]);
        }
        // Exactly 1.0: the release has to arrive at unity and not just approach it, or later
        // frames would never equal the gained input again.
        EXPECT_EQ(gains[n + framesOf(1.0, rate)], 1.0) << rate;
        EXPECT_EQ(st.maxReductionDb, -20.0 * std::log10(gains[n]));
        EXPECT_GT(st.secondsAbove1Db, 0.0);
        EXPECT_LT(st.secondsAbove1Db, 0.5);
    }
}

TEST(TruePeakLimiter, OptionsOutsideTheirRangesAreRefused) {
    // The values stand in the order ceiling, gain, look-ahead, release. Each row spoils one of
    // them and leaves the others valid, so the message must name that one.
    const std::vector<std::pair<TruePeakLimiterOptions, std::string>> cases = {
        {{0.5, 0.0, 2.0, 100.0}, "TruePeakLimiter: ceilingDbtp must be -60 to 0 dBTP, got 0.5"},
        {{-1.0, 130.0, 2.0, 100.0}, "TruePeakLimiter: gainDb must be -120 to 120 dB, got 130"},
        {{-1.0, 0.0, 0.05, 100.0}, "TruePeakLimiter: lookAheadMs must be 0.1 to 50 ms, got 0.05"},
        {{-1.0, 0.0, 2.0, -1.0}, "TruePeakLimiter: releaseMs must be 0 to 10000 ms, got -1"},
        {{NAN, 0.0, 2.0, 100.0}, "TruePeakLimiter: ceilingDbtp must be -60 to 0 dBTP, got nan"},
    };
    for (const auto& [options, message] : cases) {
        try {
            TruePeakLimiter l(2, 48000L, options);
            // Reached only if the constructor accepted the options.
            ADD_FAILURE() << message;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
    TruePeakLimiter l(2, 48000L);
    float out[2];
    // A null pointer is refused when there are frames to read from it and allowed when there are
    // none.
    EXPECT_THROW(l.process(FrameData(static_cast<const float*>(nullptr)), 1, out), std::invalid_argument);
    EXPECT_NO_THROW(l.process(FrameData(static_cast<const float*>(nullptr)), 0, out));
    TruePeakLimiter moved(std::move(l));
    // The state has gone to the new object, and using the old one must throw. The new one goes on
    // working.
    EXPECT_THROW((void)l.latency(), std::logic_error);
    // The delay is longer than the look-ahead alone.
    EXPECT_GT(moved.latency(), moved.lookAheadFrames());
}

// The vector paths of the detector and of the check's interpolator give the
// plain path's bits.
TEST(TruePeakLimiter, EveryInstructionSetGivesTheSameOutput) {
    using detail::SignalPath;
    for (const char* name : {"music-48000-6", "speech-44100-2", "speech-96000-2"}) {
        const Programme& p = programmeNamed(name);
        TruePeakLimiterOptions o;
        o.gainDb = gainOver(p, -1.0, 5.0);
        o.lookAheadMs = 0.5;  // ramps inside windows: the check and its corrections run too
        std::vector<std::vector<double>> outs;
        std::vector<std::uint64_t> corrections;
        for (SignalPath path : {SignalPath::Plain, SignalPath::Sse2, SignalPath::Avx2}) {
            // The path is a setting outside the limiter that lasts until it is set again. Plain
            // goes first, so outs[0] is the reference for the other two.
            detail::setSignalPath(path);
            std::vector<double> out(p.samples.size());
            corrections.push_back(
                limitProgramme(FrameData(p.samples.data()), framesIn(p), p.channels, p.rate, o, out.data())
                    .corrections);
            outs.push_back(std::move(out));
        }
        // Put back before the checks, so that the tests that run after this one use the best path.
        detail::setSignalPath(detail::bestSignalPath());
        EXPECT_TRUE(outs[1] == outs[0] && outs[2] == outs[0]) << name;
        EXPECT_EQ(corrections[1], corrections[0]);
        EXPECT_EQ(corrections[2], corrections[0]);
    }
}

TEST(TruePeakLimiter, NonFiniteSamplesStayInBounds) {
    std::vector<double> x = speechLike(1.0, 2, 48000, 3);
    // NaN in the left channel at frame 1000, and infinity in the right one at frame 20000. What
    // the frames near them become is left open.
    x[2 * 1000] = NAN;
    x[2 * 20000 + 1] = INFINITY;
    TruePeakLimiterOptions o;
    o.gainDb = 6.0;
    std::vector<float> out(x.size());
    const LimiterStatistics st = limitProgramme(FrameData(x.data()), x.size() / 2, 2, 48000L, o, out.data());
    EXPECT_EQ(st.frames, x.size() / 2);
    // Frame 10000 is 9000 frames after the NaN and 10000 before the infinity. The bad samples must
    // not stay in the detector's or the gain's state and spoil everything that follows.
    EXPECT_TRUE(std::isfinite(out[2 * 10000]));  // far from both
}

}  // namespace
}  // namespace phonalis
