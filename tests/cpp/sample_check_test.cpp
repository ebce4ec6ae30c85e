/*
 * Checks the search for the first non-finite sample, and what a meter reports after being fed one.
 * Audio turns one interleaved signal into every layout of FrameData, and set() plants the same bad
 * value in the floating-point ones, so a test can loop over layout indices and expect one answer.
 * The meter tests then push such audio through addFrames or addFramesMT and compare
 * filterStatesFinite() and the loudness readings with a clean run. They rest on the filters being
 * recursive: once a bad value enters their states it stays until reset() or an effective
 * changeParameters().
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "phonalis/meter.hpp"
#include "phonalis/sample_check.hpp"
#include "support/signals.hpp"

namespace {

using phonalis::FrameData;
using phonalis::Meter;
using phonalis::test::modeOf;

using phonalis::test::nan;
using phonalis::test::inf;

// One signal in the eight layouts, with a sample that can be overwritten in
// all of them at once. Planar views stay valid while the audio lives.
class Audio {
public:
    // Needs a positive channel count. frames_ rounds down, so samples after the last whole frame
    // are never copied to a layout.
    Audio(const std::vector<float>& interleaved, int channels)
        : channels_(static_cast<std::size_t>(channels)), frames_(interleaved.size() / channels_) {
        fill(f_, interleaved);
        fill(d_, interleaved);
        fill(s_, interleaved);
        fill(i_, interleaved);
    }

    std::uint64_t frames() const noexcept { return frames_; }

    // Floating-point layouts only: integers cannot hold a non-finite value.
    void set(std::uint64_t frame, std::size_t channel, double value) {
        // The cast is needed for put's T to be deduced alike from both arguments; NaN and the
        // infinities survive it.
        put(f_, frame, channel, static_cast<float>(value));
        put(d_, frame, channel, value);
    }

    // The layout's index in FrameData: interleaved and planar float, double,
    // short and int.
    FrameData view(std::size_t layout) const {
        switch (layout) {
            case 0: return f_.interleaved.data();
            case 1: return f_.pointers.data();
            case 2: return d_.interleaved.data();
            case 3: return d_.pointers.data();
            case 4: return s_.interleaved.data();
            case 5: return s_.pointers.data();
            case 6: return i_.interleaved.data();
            default: return i_.pointers.data();
        }
    }

private:
    template <typename T>
    struct Store {
        std::vector<T> interleaved;
        std::vector<std::vector<T>> planar;
        std::vector<const T*> pointers;
    };

    template <typename T>
    void fill(Store<T>& s, const std::vector<float>& x) {
        s.interleaved.resize(x.size());
        s.planar.assign(channels_, std::vector<T>(frames_));
        for (std::size_t j = 0; j < frames_; ++j) {
            for (std::size_t c = 0; c < channels_; ++c) {
                const float v = x[j * channels_ + c];
                T t;
                if constexpr (std::is_floating_point_v<T>) {
                    t = static_cast<T>(v);
                } else {
                    // Full scale maps to half the integer range, so values somewhat beyond 1.0
                    // still fit: for short, 0.5 x 16383 = 8191.5 rounds to 8192.
                    t = static_cast<T>(std::lround(v * static_cast<float>(std::numeric_limits<T>::max() / 2)));
                }
                s.interleaved[j * channels_ + c] = t;
                s.planar[c][j] = t;
            }
        }
        // The pointers refer to the heap buffers in planar, so they are taken only once it is
        // filled, and planar must not be resized later. put() overwrites in place and keeps them
        // valid.
        for (const auto& p : s.planar) {
            s.pointers.push_back(p.data());
        }
    }
    template <typename T>
    void put(Store<T>& s, std::uint64_t frame, std::size_t channel, T v) {
        s.interleaved[frame * channels_ + channel] = v;
        s.planar[channel][frame] = v;
    }

    // Must stay declared before frames_, whose initialiser divides by it, and both before the
    // stores that fill() sizes from them.
    std::size_t channels_;
    std::uint64_t frames_;
    Store<float> f_;
    Store<double> d_;
    Store<short> s_;
    Store<int> i_;
};

constexpr std::size_t floatLayouts[] = {0, 1, 2, 3};

std::string describe(std::size_t layout, double value, std::uint64_t frame) {
    return "layout " + std::to_string(layout) + ", value " + std::to_string(value) + ", frame " +
           std::to_string(frame);
}

// ---------------------------------------------------------------------------
// firstNonFiniteFrame

TEST(FirstNonFiniteFrame, FindsTheFirstBadFrameInEveryFloatingPointLayout) {
    constexpr int channels = 3;
    const auto clean = phonalis::test::noise(2000, channels);  // several runs of values
    for (const std::size_t layout : floatLayouts) {
        for (const double bad : {nan, inf, -inf}) {
            for (const std::uint64_t frame : {std::uint64_t{0}, std::uint64_t{1234}, std::uint64_t{1999}}) {
                for (const std::size_t channel : {std::size_t{0}, std::size_t{channels - 1}}) {
                    // Built afresh for each case, so that no bad sample of an earlier one remains.
                    Audio audio(clean, channels);
                    audio.set(frame, channel, bad);
                    EXPECT_EQ(phonalis::firstNonFiniteFrame(audio.view(layout), audio.frames(), channels), frame)
                        << describe(layout, bad, frame) << ", channel " << channel;
                    // A later bad sample in another channel does not hide it.
                    if (frame + 1 < audio.frames()) {
                        // With the bad sample in channel 2 at frame 1234, the later one goes to
                        // channel (2 + 1) % 3 = 0 at frame 1999. A planar search that stopped at
                        // the first channel with a hit would answer 1999; the earliest frame over
                        // all channels is wanted. Frame 1999 itself has no later frame and skips
                        // this.
                        audio.set(audio.frames() - 1, (channel + 1) % channels, nan);
                        EXPECT_EQ(phonalis::firstNonFiniteFrame(audio.view(layout), audio.frames(), channels), frame)
                            << describe(layout, bad, frame);
                    }
                }
            }
        }
    }
}

TEST(FirstNonFiniteFrame, FiniteExtremesAndIntegerLayoutsAreFinite) {
    constexpr int channels = 2;
    Audio audio(phonalis::test::noise(700, channels), channels);
    audio.set(3, 0, std::numeric_limits<float>::max());
    audio.set(4, 1, -std::numeric_limits<float>::max());
    audio.set(5, 0, std::numeric_limits<float>::denorm_min());
    audio.set(6, 1, -0.0);
    for (std::size_t layout = 0; layout < 8; ++layout) {
        EXPECT_EQ(phonalis::firstNonFiniteFrame(audio.view(layout), audio.frames(), channels), audio.frames())
            << "layout " << layout;
    }
    // A prefix ends the search: the bad frame lies beyond it.
    audio.set(600, 1, nan);
    // Both calls give 600, for different reasons: among 600 frames nothing is found and the frame
    // count comes back, while among 601 the last one, index 600, is the bad frame.
    for (const std::size_t layout : floatLayouts) {
        EXPECT_EQ(phonalis::firstNonFiniteFrame(audio.view(layout), 600, channels), 600u);
        EXPECT_EQ(phonalis::firstNonFiniteFrame(audio.view(layout), 601, channels), 600u);
    }
    // These would not survive a detour through float: the largest double would become infinite
    // there, though it is finite. 1e-310 is subnormal even as a double.
    const double doubleMax = std::numeric_limits<double>::max();
    const double values[] = {doubleMax, -doubleMax, 1e-310};
    EXPECT_EQ(phonalis::firstNonFiniteFrame(FrameData{static_cast<const double*>(values)}, 3, 1), 3u);
}

TEST(FirstNonFiniteFrame, NoFramesReadsNothing) {
    // The casts give each null pointer a layout, one interleaved and one planar. With zero frames
    // the answer is 0, which is also the frame count.
    for (const FrameData data : {FrameData{static_cast<const float*>(nullptr)},
                                 FrameData{static_cast<const double* const*>(nullptr)}}) {
        EXPECT_EQ(phonalis::firstNonFiniteFrame(data, 0, 2), 0u);
    }
}

// ---------------------------------------------------------------------------
// A meter fed non-finite samples

enum class Feed { Single, Multi };

void feed(Meter& m, FrameData data, std::uint64_t frames, Feed how) {
    if (how == Feed::Single) {
        m.addFrames(data, frames);
    } else {
        m.addFramesMT(data, frames);
    }
}

constexpr long rate = 48000;
constexpr unsigned loudnessAndPeaks = 0x5D;  // the histogram, range and sample peaks

TEST(NonFiniteSamples, PoisonTheFilterStatesUntilReset) {
    constexpr int channels = 2;
    const auto tone = phonalis::test::sine(-20.0, 0.5, rate, channels);
    const Audio audio(tone, channels);
    // Shared by all the cases below, each of which plants one bad sample and puts the tone's own
    // value back at its end.
    Audio poisoned(tone, channels);
    const std::uint64_t last = audio.frames() - 1;
    for (const Feed how : {Feed::Single, Feed::Multi}) {
        for (const std::size_t layout : floatLayouts) {
            for (const double bad : {nan, inf, -inf}) {
                // First, middle and last frame of the 24000. Frame 0 has already left the 400 ms
                // momentary window (19200 frames) when the feed ends, so there the reading is bad
                // only through the filter states.
                for (const std::uint64_t frame : {std::uint64_t{0}, audio.frames() / 2, last}) {
                    SCOPED_TRACE(describe(layout, bad, frame) + (how == Feed::Multi ? ", MT" : ""));
                    poisoned.set(frame, 1, bad);
                    Meter m(channels, rate, modeOf(loudnessAndPeaks));
                    feed(m, audio.view(layout), audio.frames(), how);
                    // Shows that the clean tone alone leaves the states finite; otherwise the
                    // checks after it would prove nothing.
                    ASSERT_TRUE(m.filterStatesFinite());
                    feed(m, poisoned.view(layout), poisoned.frames(), how);
                    EXPECT_FALSE(m.filterStatesFinite());
                    EXPECT_EQ(phonalis::firstNonFiniteFrame(poisoned.view(layout), poisoned.frames(), channels),
                              frame);
                    // +inf while an infinite last sample is the only bad square in the window.
                    EXPECT_FALSE(std::isfinite(m.loudnessMomentary()));
                    // Clean audio after it does not wash the poison out.
                    feed(m, audio.view(layout), audio.frames(), how);
                    EXPECT_FALSE(m.filterStatesFinite());
                    EXPECT_TRUE(std::isnan(m.loudnessMomentary()));

                    m.reset();
                    EXPECT_TRUE(m.filterStatesFinite());
                    feed(m, audio.view(layout), audio.frames(), how);
                    EXPECT_TRUE(m.filterStatesFinite());
                    // The 0.5 s tone fills the whole 400 ms window again, so the reading can be
                    // held against the tone's level.
                    EXPECT_NEAR(m.loudnessMomentary(), -20.0, 0.1);
                    // Same channel as the set() above. Without this, the next case would hold two
                    // bad samples and the expected first frame could be wrong.
                    poisoned.set(frame, 1, tone[frame * channels + 1]);
                }
            }
        }
    }
}

// What the header promises for the integrated loudness: the blocks before the
// sample count, every block that holds it or comes after it is NaN and gated
// away.
TEST(NonFiniteSamples, IntegratedLoudnessKeepsOnlyTheAudioBefore) {
    constexpr int channels = 2;
    const auto tone = phonalis::test::concat(
        {phonalis::test::sine(-20.0, 3.5, rate, channels), phonalis::test::sine(-30.0, 1.5, rate, channels, 440.0)});
    // 35 x 4800 = 168000 frames, or 3.5 s: the index of the first frame of the quieter sine. The
    // meter `before` thus gets 35 whole sub-blocks of the louder one and nothing else.
    const std::uint64_t cut = 35 * (rate / 10);
    for (const unsigned mode : {0x0Du, 0x4Du}) {  // block list and histogram
        Meter before(channels, rate, modeOf(mode));
        before.addFrames(tone.data(), cut);
        // The bad sample opens the 36th sub-block, so the blocks complete by then are exactly
        // those of `before`, and the results must be equal, not just near. The frames that follow
        // in the same sub-block turn even an infinity into NaN.
        for (const double bad : {nan, inf, -inf}) {
            Audio audio(tone, channels);
            audio.set(cut, 0, bad);
            Meter m(channels, rate, modeOf(mode));
            m.addFrames(audio.view(0), audio.frames());
            EXPECT_FALSE(m.filterStatesFinite());
            EXPECT_EQ(m.loudnessGlobal(), before.loudnessGlobal()) << bad;
            EXPECT_EQ(m.loudnessRange(), before.loudnessRange()) << bad;
        }
        // With the very first frame bad no block is left to count, which reads as -inf loudness
        // and a range of 0.
        Audio atStart(tone, channels);
        atStart.set(0, 1, nan);
        Meter m(channels, rate, modeOf(mode));
        m.addFrames(atStart.view(0), atStart.frames());
        EXPECT_EQ(m.loudnessGlobal(), -inf);
        EXPECT_EQ(m.loudnessRange(), 0.0);
    }
}

// The exception the header names: an infinite last sample of a 100 ms
// sub-block leaves that sub-block infinite, not NaN, and its block passes.
TEST(NonFiniteSamples, InfinityEndingASubBlockReadsPlusInfinity) {
    constexpr int channels = 1;
    const auto tone = phonalis::test::sine(-20.0, 2.0, rate, channels);
    Audio audio(tone, channels);
    audio.set(10 * (rate / 10) - 1, 0, inf);  // the last frame of the tenth sub-block
    Meter m(channels, rate, modeOf(0x05));
    m.addFrames(audio.view(0), audio.frames());
    EXPECT_FALSE(m.filterStatesFinite());
    // Frame 47999 ends sub-block 10, so the block of sub-blocks 7 to 10 is infinite and counts.
    // The next block takes in sub-block 11, which is already NaN, and is gated away like those
    // after it.
    EXPECT_EQ(m.loudnessGlobal(), inf);
}

// The LFE of a 5.1 meter is not measured: a NaN there is never filtered.
TEST(NonFiniteSamples, UnusedChannelLeavesTheStatesFinite) {
    constexpr int channels = 6;
    const auto noise = phonalis::test::noise(rate, channels, 0.3f, 7);
    Audio clean(noise, channels);
    for (const Feed how : {Feed::Single, Feed::Multi}) {
        for (const std::size_t layout : floatLayouts) {
            Audio audio(noise, channels);
            audio.set(1000, 3, nan);
            audio.set(1001, 3, inf);
            // Fed by the same method and in the same layout as the meter under test, so that the
            // readings can be compared for exact equality.
            Meter reference(channels, rate, modeOf(0x1D));
            feed(reference, clean.view(layout), clean.frames(), how);
            Meter m(channels, rate, modeOf(0x1D));
            feed(m, audio.view(layout), audio.frames(), how);
            EXPECT_TRUE(m.filterStatesFinite()) << layout;
            EXPECT_EQ(m.loudnessGlobal(), reference.loudnessGlobal()) << layout;
            EXPECT_EQ(m.loudnessMomentary(), reference.loudnessMomentary()) << layout;
            // The same sample in a measured channel poisons the meter.
            m.setChannel(3, phonalis::Channel::UnitWeightA);
            feed(m, audio.view(layout), audio.frames(), how);
            EXPECT_FALSE(m.filterStatesFinite()) << layout;
        }
    }
}

// changeParameters restarts the filter states when it changes something.
TEST(NonFiniteSamples, ChangeParametersClearsThePoison) {
    Audio audio(phonalis::test::sine(-20.0, 0.5, rate, 2), 2);
    audio.set(100, 0, nan);
    Meter m(2, rate, modeOf(0x05));
    m.addFrames(audio.view(0), audio.frames());
    ASSERT_FALSE(m.filterStatesFinite());
    EXPECT_FALSE(m.changeParameters(2, rate));  // nothing changes, nor does the poison
    EXPECT_FALSE(m.filterStatesFinite());
    // The result tells whether anything changed: the same 2 channels at 48000 gave false and kept
    // the states, the new rate gives true and restarts them.
    EXPECT_TRUE(m.changeParameters(2, 44100L));
    EXPECT_TRUE(m.filterStatesFinite());
}

}  // namespace
