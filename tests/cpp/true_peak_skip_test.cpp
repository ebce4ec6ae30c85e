// The true-peak step that leaves out frames within a bound, against the step
// that computes every frame: the rings end the same after every call, and a
// channel's peak, taken together with its bound, is the same bit for bit; the
// meters and programme measurements built on it agree with the plain path in
// every query.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <phonalis/phonalis.hpp>

#include "meter/impl.hpp"
#include "signal/fp_mode_guard.hpp"
#include "signal/frame_access.hpp"
#include "support/signals.hpp"
#include "support/layout_signal.hpp"
#include "support/meter_snapshot.hpp"
#include "support/signal_paths.hpp"

namespace {

using phonalis::FrameData;
using phonalis::Interpolator;
using phonalis::detail::Meter;
using phonalis::detail::SignalPath;
using phonalis::test::LayoutSignal;

using phonalis::test::nan;
using phonalis::test::inf;

using PathTest = phonalis::test::SignalPathTest;
using phonalis::test::allPaths;
using phonalis::test::bitsOf;
using phonalis::test::calls;
using phonalis::test::layoutSignal;

enum class Kind { Programme, Steady, Impulses, NonFinite };

// Values in [-1, 1) (some non-finite for Kind::NonFinite), interleaved:
// programme-like noise whose level jumps every 700 frames over 50 dB; steady
// noise; quiet noise with one loud sample per channel every 97 frames, so that
// the loud samples fall at every place of the ring's turns and of the
// checked units; programme-like noise with NaN in channel 0 and infinities in
// the last channel in a few places.
std::vector<double> values(Kind kind, std::size_t frames, std::size_t channels, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_real_distribution<double> level(-50.0, 0.0);
    std::vector<double> out(frames * channels);
    std::vector<double> gain(channels, 0.5);
    for (std::size_t j = 0; j < frames; ++j) {
        for (std::size_t c = 0; c < channels; ++c) {
            // The channels change level at different frames: channel 0 at 0, 700 and so on,
            // channel 1 at 37 and 737, channel 2 at 74 and 774. Frames thus occur in which one
            // channel is loud and another quiet.
            if (kind != Kind::Steady && j % 700 == c * 37 % 700) {
                // -50 to 0 dB as a factor: 0.0032 to 1.
                gain[c] = std::pow(10.0, level(rng) / 20.0);
            }
            double v = unit(rng);
            switch (kind) {
                case Kind::Steady:
                    v *= 0.5;
                    break;
                case Kind::Impulses:
                    // Channel 0 is loud at frames 0, 97, 194 and so on, channel 1 at 84, 181 and
                    // so on. Even frames get 0.9 and odd ones -0.7, so both signs occur.
                    v = (j + 13 * c) % 97 == 0 ? (j % 2 == 0 ? 0.9 : -0.7) : v * 1e-3;
                    break;
                default:
                    v *= gain[c] * 0.99;
                    break;
            }
            // Frames 700, 2200, 3700 and so on, far enough apart for the rings to fill with finite
            // values again in between.
            if (kind == Kind::NonFinite && j % 1500 == 700) {
                if (c == 0) {
                    v = nan;
                } else if (c + 1 == channels && channels > 1) {
                    // Plus infinity at 700 and 3700, minus infinity at 2200 and 5200. With a
                    // single channel there is only the NaN, as channel 0 is also the last.
                    v = j % 3000 == 700 ? inf : -inf;
                }
            }
            out[j * channels + c] = v;
        }
    }
    return out;
}

// These become parts of test names, for which GoogleTest takes only letters, digits and
// underscores.
const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Programme: return "programme";
        case Kind::Steady: return "steady";
        case Kind::Impulses: return "impulses";
        default: return "nonfinite";
    }
}


// Call lengths, repeated until the signal is used up. The first is longer than any signal here and
// so means a single call. The last list steps around the reach of the 49 coefficients, which is 48
// / 4 = 12 frames at factor 4 and 48 / 2 = 24 at factor 2: one less, equal and one more. It also
// holds a call of no frames.
const std::vector<std::vector<std::size_t>> kSplits = {
    {1u << 30}, {4800}, {997, 13, 4801, 2, 1601}, {1, 11, 12, 13, 23, 24, 25, 0, 47, 48, 49}};

// How the bound of a call is chosen: as the meter does (the call's sample
// magnitude), the running largest of the call's and earlier peaks, just
// below or at the exact peak of the call, or fixed values.
enum class Bound { CallSamplePeak, Running, JustBelowExact, AtExact, Huge, Zero, Tiny, NaN, Infinite };

double sampleMagnitude(FrameData data, std::size_t channels, std::size_t c, std::size_t frames) {
    double m = 0.0;
    std::visit(
        [&](auto p) {
            for (std::size_t j = 0; j < frames; ++j) {
                const double x = std::fabs(phonalis::frame::scaled(phonalis::frame::sampleAt(p, channels, c, j)));
                // A NaN compares false and is passed over, while an infinity becomes the result. A
                // call without frames gives 0.
                m = x > m ? x : m;
            }
        },
        data);
    return m;
}

// The parameters are, in order, the oversampling factor, the channel count, the index of the frame
// layout and the kind of signal.
class LeftOutFrames : public PathTest,
                      public testing::WithParamInterface<std::tuple<int, std::size_t, std::size_t, Kind>> {};

// Every split and bound, every frame layout: after every call the rings and
// positions are those of the step that computes every frame, and each
// channel's peak with its bound the same; with a huge bound the vector paths
// leave every frame out.
TEST_P(LeftOutFrames, KeepRingsAndPeaksWithinTheBound) {
    const auto [factor, channels, layout, kind] = GetParam();
    constexpr std::size_t frames = 7000;
    const LayoutSignal s = layoutSignal(values(kind, frames, channels, 5 + static_cast<unsigned>(channels)), channels);
    const phonalis::FpModeGuard fpMode;
    for (const SignalPath path : allPaths()) {
        phonalis::detail::setSignalPath(path);
        for (std::size_t split = 0; split < kSplits.size(); ++split) {
            for (const Bound policy : {Bound::CallSamplePeak, Bound::Running, Bound::JustBelowExact, Bound::AtExact,
                                       Bound::Huge, Bound::Zero, Bound::Tiny, Bound::NaN, Bound::Infinite}) {
                SCOPED_TRACE(testing::Message() << "path " << static_cast<int>(path) << ", split " << split
                                                << ", bound " << static_cast<int>(policy));
                // Two interpolators of the same design get the same calls: `all` computes every
                // frame and `some` may leave frames out. Both are new for each split and bound, so
                // that nothing carries over from the case before.
                Interpolator all(49, static_cast<std::uint32_t>(factor), static_cast<std::uint32_t>(channels));
                Interpolator some(49, static_cast<std::uint32_t>(factor), static_cast<std::uint32_t>(channels));
                std::vector<double> running(channels, 0.0);
                std::size_t done = 0;
                for (const std::size_t n : calls(kSplits[split], frames)) {
                    // `all` has to run first, since several of the bounds below are made from the
                    // exact peak that it finds for this same call.
                    std::visit([&](auto p) { all.processChannels(p, n, 0, channels); }, s.view(layout, done));
                    std::vector<double> bounds(channels);
                    for (std::size_t c = 0; c < channels; ++c) {
                        const double magnitude = sampleMagnitude(s.view(layout, done), channels, c, n);
                        const double exact = all.peak(static_cast<unsigned>(c));
                        switch (policy) {
                            case Bound::CallSamplePeak: bounds[c] = magnitude; break;
                            case Bound::Running:
                                // The call's samples count at once, its interpolated peak only
                                // from the next call on. With 0.5 so far, a largest sample of 0.6
                                // and an exact peak of 0.63, this call's bound is 0.6 and the next
                                // one's at least 0.63.
                                running[c] = std::max(running[c], magnitude);
                                bounds[c] = running[c];
                                running[c] = std::max(running[c], exact);
                                break;
                            // The next double towards zero, so the peak lies above the bound by
                            // the smallest possible step and must still be found.
                            case Bound::JustBelowExact: bounds[c] = std::nextafter(exact, 0.0); break;
                            // Here the peak does not exceed the bound, so leaving it out is
                            // allowed.
                            case Bound::AtExact: bounds[c] = exact; break;
                            case Bound::Huge: bounds[c] = 1e30; break;
                            case Bound::Zero: bounds[c] = 0.0; break;
                            case Bound::Tiny: bounds[c] = 1e-31; break;
                            case Bound::NaN: bounds[c] = nan; break;
                            case Bound::Infinite: bounds[c] = inf; break;
                        }
                    }
                    std::visit([&](auto p) { some.processChannelsAbove(p, n, 0, channels, bounds.data()); },
                               s.view(layout, done));
                    done += n;
                    for (std::size_t c = 0; c < channels; ++c) {
                        const auto& a = all.channelStates[c];
                        const auto& b = some.channelStates[c];
                        // Compared as bytes, because a ring can hold NaN, which is unequal to
                        // itself.
                        ASSERT_TRUE(a.history.size() == b.history.size() &&
                                    std::memcmp(a.history.data(), b.history.data(),
                                                a.history.size() * sizeof(float)) == 0)
                            << "channel " << c << " after " << done << " frames";
                        ASSERT_EQ(a.writeIndex, b.writeIndex);
                        const double exact = a.lastPeak;
                        const double found = b.lastPeak;
                        const double bound = bounds[c];
                        // A peak at or under the bound may be reported too low, a higher one must
                        // be exact. With a bound of 0.5, an exact 0.4 may be found as 0 or 0.4,
                        // since both give 0.5, but an exact 0.6 must be found as 0.6. With a NaN
                        // bound std::max returns its first argument, so the peaks themselves are
                        // compared.
                        ASSERT_EQ(bitsOf(std::max(exact, bound)), bitsOf(std::max(found, bound)))
                            << "channel " << c << " after " << done << " frames: exact " << exact << ", found "
                            << found << ", bound " << bound;
                        // Leaving frames out can only lower the peak. This also fails if either
                        // peak is NaN, which the comparison of bits would let pass.
                        ASSERT_LE(found, exact);
                        // These bounds hide nothing of use, and the plain path computes every
                        // frame whatever the bound, so here the peaks must agree even without the
                        // bound's help.
                        if (policy == Bound::Zero || policy == Bound::Tiny || policy == Bound::NaN ||
                            path == SignalPath::Plain) {
                            ASSERT_EQ(bitsOf(exact), bitsOf(found));
                        }
                        // Every finite peak here is far under 1e30, so a found peak of 0 shows
                        // that the frames really were left out. Without this a vector path that
                        // computed everything would pass all the other checks. Signals with NaN or
                        // infinity are excepted, as no finite bound covers those.
                        if (policy == Bound::Huge && path != SignalPath::Plain && kind != Kind::NonFinite) {
                            ASSERT_EQ(found, 0.0);
                        }
                    }
                }
            }
        }
    }
}

// 2 factors, 5 channel counts, 8 layouts and 4 kinds of signal make 320 tests.
INSTANTIATE_TEST_SUITE_P(DesignsChannelsLayoutsSignals, LeftOutFrames,
                         testing::Combine(testing::Values(4, 2), testing::Values<std::size_t>(1, 2, 3, 6, 8),
                                          testing::Range<std::size_t>(0, 8),
                                          testing::Values(Kind::Programme, Kind::Steady, Kind::Impulses,
                                                          Kind::NonFinite)),
                         [](const auto& info) {
                             // Gives names such as factor4_2ch_layout0_programme. Every parameter
                             // is in the name because GoogleTest needs the names to be unique.
                             return "factor" + std::to_string(std::get<0>(info.param)) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "ch_layout" +
                                    std::to_string(std::get<2>(info.param)) + "_" +
                                    kindName(std::get<3>(info.param));
                         });

// The meter and the programme measurement, each fast path against the plain
// path (which computes every frame): every query and the record agree after
// every call, the last call's peaks included.
class SkippingMeters : public PathTest, public testing::WithParamInterface<std::tuple<long, std::size_t, Kind>> {};

TEST_P(SkippingMeters, AgreeWithThePlainPath) {
    const auto [rate, channels, kind] = GetParam();
    // Two and a half seconds: 20000 frames at 8 kHz and 240000 at 96 kHz.
    const std::size_t frames = static_cast<std::size_t>(rate) * 5 / 2;
    const LayoutSignal s = layoutSignal(values(kind, frames, channels, 11), channels);
    for (std::size_t layout : {std::size_t{0}, std::size_t{3}, std::size_t{4}}) {
        // The last list of splits is left out: its calls average 23 frames, and with a check after
        // each one the long signals would need about ten thousand of them.
        for (std::size_t split = 0; split < 3; ++split) {
            const std::vector<std::size_t> sizes = calls(kSplits[split], frames);
            // Sets the path, then hands over the signal call by call and runs `check` after each.
            // The path stays set afterwards, so whatever is computed next still runs on it.
            const auto feed = [&](SignalPath path, auto&& add, auto&& check) {
                phonalis::detail::setSignalPath(path);
                std::size_t done = 0;
                for (const std::size_t n : sizes) {
                    add(s.view(layout, done), n);
                    done += n;
                    check();
                }
            };
            SCOPED_TRACE(testing::Message() << "layout " << layout << ", split " << split);
            // The peak queries after every call, everything at the end.
            const auto peaks = [&](const Meter& m) {
                // The values are turned into their bits, so that the comparison tells apart what
                // == would not, and a NaN equals itself.
                std::vector<std::string> out{bitsOf(m.truePeak()), bitsOf(m.lastTruePeak())};
                for (std::size_t c = 0; c < channels; ++c) {
                    out.push_back(bitsOf(m.truePeak(static_cast<unsigned>(c))));
                    out.push_back(bitsOf(m.lastTruePeak(static_cast<unsigned>(c))));
                }
                return out;
            };
            for (const bool threads : {false, true}) {
                Meter plain(static_cast<int>(channels), rate, static_cast<phonalis::Mode>(0x3F));
                std::vector<std::vector<std::string>> expected;
                // The plain path runs first and records its peaks after each call. The fast paths
                // then go through the same calls, and `call` finds the matching record.
                feed(
                    SignalPath::Plain,
                    [&](FrameData d, std::size_t n) { threads ? plain.addFramesMT(d, n) : plain.addFrames(d, n); },
                    [&] { expected.push_back(peaks(plain)); });
                for (const SignalPath path : allPaths()) {
                    Meter fast(static_cast<int>(channels), rate, static_cast<phonalis::Mode>(0x3F));
                    std::size_t call = 0;
                    feed(
                        path,
                        [&](FrameData d, std::size_t n) { threads ? fast.addFramesMT(d, n) : fast.addFrames(d, n); },
                        [&] {
                            ASSERT_EQ(expected[call], peaks(fast))
                                << "path " << static_cast<int>(path) << ", threads " << threads << ", call " << call;
                            ++call;
                        });
                    // The peaks alone could agree while other state had drifted, so at the end the
                    // whole state of the two meters is compared.
                    EXPECT_TRUE(phonalis::test::sameState(plain, fast)) << "path " << static_cast<int>(path);
                }
            }
            for (const bool threads : {false, true}) {
                phonalis::ProgrammeOptions options;
                options.multithreaded = threads;
                // Measures the whole signal on one path. It adds each channel's last peak and the
                // running true peak to `lastPeaks` after every call, and returns the finished
                // result.
                const auto programme = [&](SignalPath path, std::vector<std::string>& lastPeaks) {
                    phonalis::ProgrammeMeter p(phonalis::ChannelCount(static_cast<int>(channels)),
                                               phonalis::SampleRate(rate), options);
                    feed(
                        path, [&](FrameData d, std::size_t n) { p.addFrames(d, n); },
                        [&] {
                            for (std::size_t c = 0; c < channels; ++c) {
                                lastPeaks.push_back(bitsOf(p.meter().lastTruePeak(static_cast<unsigned>(c))));
                            }
                            lastPeaks.push_back(bitsOf(p.result().truePeak));
                        });
                    return p.finish();
                };
                std::vector<std::string> plainPeaks;
                const phonalis::ProgrammeResult expected = programme(SignalPath::Plain, plainPeaks);
                for (const SignalPath path : allPaths()) {
                    std::vector<std::string> peaks;
                    const phonalis::ProgrammeResult r = programme(path, peaks);
                    EXPECT_EQ(plainPeaks, peaks) << "path " << static_cast<int>(path) << ", threads " << threads;
                    // Goes through the library's own list of result fields, each with a pointer to
                    // its member, so a field added to that list is compared without a change here.
                    for (const auto& field : phonalis::programmeFields()) {
                        EXPECT_EQ(bitsOf(expected.*field.value), bitsOf(r.*field.value)) << field.key;
                    }
                    // The peaks of the single channels sit in an array of their own and are
                    // compared separately.
                    for (std::size_t c = 0; c < channels; ++c) {
                        EXPECT_EQ(bitsOf(expected.channelPeaks[c].truePeak), bitsOf(r.channelPeaks[c].truePeak));
                    }
                }
            }
        }
    }
}

// 2 rates, 3 channel counts and 3 kinds make 18 tests. Steady noise is left to the test of the
// interpolator above.
INSTANTIATE_TEST_SUITE_P(RatesChannelsSignals, SkippingMeters,
                         testing::Combine(testing::Values(8000L, 96000L), testing::Values<std::size_t>(1, 2, 6),
                                          testing::Values(Kind::Programme, Kind::Impulses, Kind::NonFinite)),
                         [](const auto& info) {
                             // Gives names such as 8000Hz_1ch_programme.
                             return std::to_string(std::get<0>(info.param)) + "Hz_" +
                                    std::to_string(std::get<1>(info.param)) + "ch_" +
                                    kindName(std::get<2>(info.param));
                         });

}  // namespace
