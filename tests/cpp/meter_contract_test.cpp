/*
 * Puts a Meter into states and calls it must refuse and compares the exact type and text of the
 * exception. Tables of callables drive most of the checks: each call runs through thrownBy, which
 * turns the outcome into a Thrown value, so a call that fails to throw is reported as a mismatch
 * and the loop goes on. The moved-from and null-sample tests also check what survives the refusal,
 * the latter against a twin meter fed the same audio. The last two tests look at queries that
 * answer with an empty value instead of throwing, and at the two names of the class.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "support/internals.hpp"
#include "support/meter_snapshot.hpp"
#include "phonalis/meter.hpp"
#include "support/signals.hpp"

// The meter's contracts of misuse: what each wrong call throws, with which
// message, and that it leaves the meter as it was. Runs under ASan/UBSan too,
// where a missed check would be a read through a null pointer.

namespace {

using phonalis::Channel;
using phonalis::FrameData;
using phonalis::Meter;
using phonalis::Mode;
using phonalis::detail::MeterInternals;
using phonalis::test::modeOf;

using phonalis::test::minusInfinity;
// The seven low mode bits. Bit 0x40 selects the histogram calculator, so meters built with this
// value keep histograms, while those built with 0x3F keep block lists.
constexpr unsigned everything = 0x7F;
// Compared in full, so a change of wording in the library has to be made here too.
const std::string movedFrom = "Meter: this meter was moved from; assign a meter to it or call reset()";

// Runs `call` and returns the dynamic type and message of what it threw.
struct Thrown {
    // type_index has no default constructor. typeid(void) stands for "nothing was thrown", since
    // no exception can have that type.
    std::type_index type = typeid(void);
    std::string message;
};

// Only exceptions derived from std::exception are caught. Anything else passes through and fails
// the running test.
Thrown thrownBy(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        // Catching by reference keeps the dynamic type visible to typeid; a catch by value would
        // slice each exception down to std::exception.
        return {typeid(e), e.what()};
    }
    // Reached when the call returned normally: type void and an empty message, which match none of
    // the expectations in this file.
    return {};
}

// ---------------------------------------------------------------------------
// Every operation that needs a record, each with arguments a live meter of
// two channels accepts.

struct Operation {
    // For the list functions this is also the start of the expected message, so those entries must
    // spell the function name exactly.
    const char* name;
    // Takes the meter as an argument so that one entry can run on a moved-from, a live, a reset
    // and a reassigned meter in turn.
    std::function<void(Meter&)> call;
};

const std::vector<Operation>& operationsNeedingARecord() {
    // 480 interleaved frames of two channels, 960 zeros. Being static, the array can be used by
    // the lambdas without a capture.
    static const float samples[2 * 480] = {};
    // Channel index 1 is the last valid one for two channels. The entry with no frames shows that
    // the check for a record comes before the shortcut for zero frames. loudnessRangeMultipleHist
    // is left to the misuse table, because a live 0x3F meter has no histogram calculator and would
    // be refused.
    static const std::vector<Operation> operations = {
        {"changeParameters", [](Meter& m) { m.changeParameters(2, 44100L); }},
        {"setChannel", [](Meter& m) { m.setChannel(1, Channel::Center); }},
        {"setMaxHistory", [](Meter& m) { m.setMaxHistory(10000); }},
        {"setMaxWindow", [](Meter& m) { m.setMaxWindow(5000); }},
        {"addFrames", [](Meter& m) { m.addFrames(samples, 480); }},
        {"addFramesMT", [](Meter& m) { m.addFramesMT(samples, 480); }},
        {"addFrames of no frames", [](Meter& m) { m.addFrames(samples, 0); }},
        {"filterStatesFinite", [](Meter& m) { (void)m.filterStatesFinite(); }},
        {"loudnessMomentary", [](Meter& m) { (void)m.loudnessMomentary(); }},
        {"loudnessShortterm", [](Meter& m) { (void)m.loudnessShortterm(); }},
        {"loudnessWindow", [](Meter& m) { (void)m.loudnessWindow(100); }},
        {"loudnessGlobal", [](Meter& m) { (void)m.loudnessGlobal(); }},
        {"relativeThreshold", [](Meter& m) { (void)m.relativeThreshold(); }},
        {"loudnessGlobalUngated", [](Meter& m) { (void)m.loudnessGlobalUngated(); }},
        {"loudnessGlobalMedian", [](Meter& m) { (void)m.loudnessGlobalMedian(); }},
        {"loudnessGlobalMedianAfterGate", [](Meter& m) { (void)m.loudnessGlobalMedianAfterGate(); }},
        {"loudnessGlobalMedianUngated", [](Meter& m) { (void)m.loudnessGlobalMedianUngated(); }},
        {"loudnessRange", [](Meter& m) { (void)m.loudnessRange(); }},
        {"samplePeak(ch)", [](Meter& m) { (void)m.samplePeak(1); }},
        {"lastSamplePeak(ch)", [](Meter& m) { (void)m.lastSamplePeak(1); }},
        {"truePeak(ch)", [](Meter& m) { (void)m.truePeak(1); }},
        {"lastTruePeak(ch)", [](Meter& m) { (void)m.lastTruePeak(1); }},
        {"samplePeak", [](Meter& m) { (void)m.samplePeak(); }},
        {"lastSamplePeak", [](Meter& m) { (void)m.lastSamplePeak(); }},
        {"truePeak", [](Meter& m) { (void)m.truePeak(); }},
        {"lastTruePeak", [](Meter& m) { (void)m.lastTruePeak(); }},
        {"loudnessGlobalMultiple", [](Meter& m) { (void)Meter::loudnessGlobalMultiple({&m}); }},
        {"loudnessRangeMultipleBlocks", [](Meter& m) { (void)Meter::loudnessRangeMultipleBlocks({&m}); }},
    };
    return operations;
}

TEST(MeterContract, MovedFromMeterThrowsUntilAssignedOrReset) {
    // Meters are built anew for each operation, since some entries, such as changeParameters,
    // alter the meter they run on.
    for (const Operation& op : operationsNeedingARecord()) {
        SCOPED_TRACE(op.name);
        // Without bit 0x40 the meter uses the block list calculator, which
        // loudnessRangeMultipleBlocks has to accept from the taker below.
        Meter source(2, 48000L, modeOf(0x3F));
        Meter taker(std::move(source));
        const Thrown t = thrownBy([&] { op.call(source); });
        // The list functions name the entry; every member names the meter.
        if (std::string(op.name).find("Multiple") != std::string::npos) {
            // The list holds just this one meter, hence index 0 in the message.
            EXPECT_EQ(t.type, std::type_index(typeid(std::invalid_argument)));
            EXPECT_EQ(t.message, std::string(op.name) + ": meter 0 of the list was moved from");
        } else {
            // invalid_argument and domain_error derive from logic_error, so EXPECT_THROW would
            // accept them as well. Comparing type_index values demands logic_error itself.
            EXPECT_EQ(t.type, std::type_index(typeid(std::logic_error)));
            EXPECT_EQ(t.message, movedFrom);
        }
        // The kept parameters still answer.
        EXPECT_EQ(source.getChannels(), 2);
        EXPECT_EQ(source.getSampleRate(), 48000L);
        EXPECT_EQ(source.getMode(), modeOf(0x3F));
        // The meter it went to, and the meter after reset, do the operation.
        EXPECT_NO_THROW(op.call(taker));
        // Called without arguments, so the new record has to come from the channel count, rate and
        // mode that the moved-from meter kept.
        source.reset();
        EXPECT_NO_THROW(op.call(source));

        // A second pair is needed because source is live again after its reset and could no longer
        // show that assignment revives a moved-from meter.
        Meter again(2, 48000L, modeOf(0x3F));
        Meter elsewhere(std::move(again));
        again = Meter(2, 48000L, modeOf(0x3F));  // assignment gives it a record
        EXPECT_NO_THROW(op.call(again));
    }
}

// ---------------------------------------------------------------------------
// Null sample pointers with frames to read, in every layout.

// The eight layouts of a null pointer, or of a planar array with a null
// channel pointer, for a two-channel meter.
struct NullSamples {
    const char* name;
    FrameData data;
    // The middle part of the expected message, between the name of the call and "is null".
    std::string what;
};

// These arrays have static storage because the table below keeps pointers to them for the whole
// run. With both channels null, the message must name the first one, channel 0.
const float* const floatChannels[2] = {nullptr, nullptr};
// 480 samples, as many as the frames passed in the test, so the valid channel could really be read
// to its end.
const short zeros16[480] = {};
// Channel 0 is valid here, so a check that looked only at the first pointer would let this case
// through.
const short* const oneNullChannel16[2] = {zeros16, nullptr};
const double zeros64[480] = {};
const double* const firstNullChannel64[2] = {nullptr, zeros64};

const std::vector<NullSamples>& nullSamples() {
    // The static type of the pointer picks the layout in FrameData, so every null is cast; a bare
    // nullptr would not say which of the eight is meant.
    static const std::vector<NullSamples> cases = {
        {"float", static_cast<const float*>(nullptr), "the sample pointer"},
        {"planar float", static_cast<const float* const*>(nullptr), "the array of channel pointers"},
        {"double", static_cast<const double*>(nullptr), "the sample pointer"},
        {"planar double", static_cast<const double* const*>(nullptr), "the array of channel pointers"},
        {"short", static_cast<const short*>(nullptr), "the sample pointer"},
        {"planar short", static_cast<const short* const*>(nullptr), "the array of channel pointers"},
        {"int", static_cast<const int*>(nullptr), "the sample pointer"},
        {"planar int", static_cast<const int* const*>(nullptr), "the array of channel pointers"},
        {"planar float, both channels null", static_cast<const float* const*>(floatChannels),
         "the sample pointer of channel 0"},
        {"planar short, channel 1 null", static_cast<const short* const*>(oneNullChannel16),
         "the sample pointer of channel 1"},
        {"planar double, channel 0 null", static_cast<const double* const*>(firstNullChannel64),
         "the sample pointer of channel 0"},
    };
    return cases;
}

TEST(MeterContract, NullSamplesWithFramesThrowAndChangeNothing) {
    // Half a second at 48 kHz. The 24000 frames go beyond the 19200 that the first 400 ms block
    // needs, so the meters hold results that a refused call could disturb.
    const auto audio = phonalis::test::noise(24000, 2);
    for (const bool multi : {false, true}) {
        // Used both for the trace and as the start of the expected message.
        const char* call = multi ? "addFramesMT" : "addFrames";
        for (const NullSamples& c : nullSamples()) {
            SCOPED_TRACE(std::string(call) + ", " + c.name);
            // A fresh pair for each case keeps a failure in one from spreading to the next. The
            // full mode also brings the interpolator and the histograms into the comparison.
            Meter m(2, 48000L, modeOf(everything));
            Meter twin(2, 48000L, modeOf(everything));
            m.addFrames(audio.data(), 24000);
            twin.addFrames(audio.data(), 24000);
            const Thrown t = thrownBy([&] {
                if (multi) {
                    m.addFramesMT(c.data, 480);
                } else {
                    m.addFrames(c.data, 480);
                }
            });
            EXPECT_EQ(t.type, std::type_index(typeid(std::invalid_argument)));
            // The message repeats the frame count, so 480 here must match the count in the two
            // calls above.
            EXPECT_EQ(t.message, std::string(call) + ": " + c.what + " is null, with frames = 480");
            // The twin never saw the null pointer. Equal state therefore means the whole input was
            // checked before anything was written, also when channel 0 was valid and only channel
            // 1 was null.
            phonalis::test::expectSameMeasurement(MeterInternals::impl(m), MeterInternals::impl(twin));
            // Compared separately because expectSameMeasurement leaves the last-call peaks out.
            EXPECT_EQ(m.lastSamplePeak(), twin.lastSamplePeak());  // not even the last-call peaks moved
            EXPECT_EQ(m.lastTruePeak(), twin.lastTruePeak());
            // With no frames nothing is read: the same pointers are fine.
            EXPECT_NO_THROW(m.addFrames(c.data, 0));
            EXPECT_NO_THROW(m.addFramesMT(c.data, 0));
        }
    }
}

// ---------------------------------------------------------------------------
// One table of the remaining misuse: the call, what it throws, the message.

struct Misuse {
    const char* name;
    // Captures the meters of the test by reference, so the rows must not outlive them.
    std::function<void()> call;
    std::type_index type;
    std::string message;
};

TEST(MeterContract, MisuseTable) {
    Meter blocks(2, 48000L, modeOf(0x3F));
    Meter histogram(2, 48000L, modeOf(0x7F));
    // Lacks Mode::Momentary, so the loudness queries below have to throw.
    Meter peaksOnly(2, 48000L, Mode::SamplePeak);
    // Its rings hold 400 ms: a window of 401 ms is one too long, and the 3 s of the short-term
    // query do not fit.
    Meter momentaryOnly(2, 48000L, Mode::Momentary);
    // Handing its record to holder leaves gone in the moved-from state for the two rows that list
    // it.
    Meter gone(2, 48000L, Mode::Global);
    Meter holder(std::move(gone));
    // How the rows divide: domain_error for a query the mode does not support or a value outside
    // its limits, invalid_argument for a bad entry in a list, out_of_range for a channel index.
    const auto domain = std::type_index(typeid(std::domain_error));
    const auto invalid = std::type_index(typeid(std::invalid_argument));
    const auto outOfRange = std::type_index(typeid(std::out_of_range));

    // Rows share the meters above, which works because a refused call leaves its meter unchanged.
    // The bad entry sits at different positions in the lists, so a fixed index in the message
    // would be noticed. The rate of 15 lies just under 16, the lowest rate the construction tests
    // use.
    const std::vector<Misuse> table = {
        // A null or moved-from meter in a list, named with its index.
        {"null in loudnessGlobalMultiple", [&] { Meter::loudnessGlobalMultiple({&blocks, nullptr}); }, invalid,
         "loudnessGlobalMultiple: meter 1 of the list is null"},
        {"null first in loudnessGlobalMultiple", [&] { Meter::loudnessGlobalMultiple({nullptr}); }, invalid,
         "loudnessGlobalMultiple: meter 0 of the list is null"},
        {"null in loudnessRangeMultipleHist",
         [&] { Meter::loudnessRangeMultipleHist({&histogram, &histogram, nullptr}); }, invalid,
         "loudnessRangeMultipleHist: meter 2 of the list is null"},
        {"null in loudnessRangeMultipleBlocks", [&] { Meter::loudnessRangeMultipleBlocks({nullptr, &blocks}); },
         invalid, "loudnessRangeMultipleBlocks: meter 0 of the list is null"},
        {"moved-from in loudnessGlobalMultiple", [&] { Meter::loudnessGlobalMultiple({&blocks, &gone}); }, invalid,
         "loudnessGlobalMultiple: meter 1 of the list was moved from"},
        {"moved-from in loudnessRangeMultipleHist", [&] { Meter::loudnessRangeMultipleHist({&gone}); }, invalid,
         "loudnessRangeMultipleHist: meter 0 of the list was moved from"},
        {"the other calculator kind", [&] { Meter::loudnessRangeMultipleHist({&histogram, &blocks}); }, invalid,
         "loudnessRangeMultipleHist: every meter must use the histogram calculator (Mode::Histogram)"},
        // Queries the mode does not support.
        {"loudnessMomentary without Mode::Momentary", [&] { peaksOnly.loudnessMomentary(); }, domain,
         "loudnessMomentary: the meter was not built with Mode::Momentary"},
        {"loudnessWindow without Mode::Momentary", [&] { peaksOnly.loudnessWindow(0); }, domain,
         "loudnessWindow: the meter was not built with Mode::Momentary"},
        {"loudnessShortterm without Mode::Momentary", [&] { peaksOnly.loudnessShortterm(); }, domain,
         "loudnessShortterm: the meter was not built with Mode::Shortterm"},
        {"loudnessShortterm with 400 ms rings", [&] { momentaryOnly.loudnessShortterm(); }, domain,
         "loudnessShortterm: the meter was not built with Mode::Shortterm"},
        {"loudnessWindow beyond the rings", [&] { momentaryOnly.loudnessWindow(401); }, domain,
         "Requested window larger than currently configured max window"},
        // Bounds that were there before.
        {"peak of a channel past the end", [&] { blocks.truePeak(2); }, outOfRange, "Invalid channel index"},
        {"role of a channel past the end", [&] { blocks.setChannel(2, Channel::Left); }, outOfRange,
         "Invalid channel index"},
        {"window over the limit", [&] { blocks.setMaxWindow(6535836193917); }, domain,
         "Requested window too large"},
        {"sample rate out of range", [&] { blocks.changeParameters(2, 15L); }, domain,
         "Requested value not within allowed range"},
    };
    for (const Misuse& m : table) {
        const Thrown t = thrownBy(m.call);
        // The message is printed along with the type; it is empty when the row did not throw at
        // all.
        EXPECT_EQ(t.type, m.type) << m.name << ": " << t.message;
        EXPECT_EQ(t.message, m.message) << m.name;
    }
}

// What misuse that is not an error gives: values, not exceptions.
TEST(MeterContract, QueriesWithoutTheirModeKeepTheirEmptyResults) {
    const auto tone = phonalis::test::sine(-20.0, 4.0, 48000, 2);
    Meter momentary(2, 48000L, Mode::Momentary);
    // size() counts the samples of both channels, while addFrames takes frames, hence the division
    // by 2.
    momentary.addFrames(tone.data(), tone.size() / 2);
    // A window of zero length is no error here, yet the same call on a meter without
    // Mode::Momentary throws in the table above: the mode is checked before the length.
    EXPECT_EQ(momentary.loudnessWindow(0), minusInfinity);
    // Although audio went in, this mode stores no blocks for the global figures, so they answer as
    // for an empty measurement.
    EXPECT_EQ(momentary.loudnessGlobal(), minusInfinity);
    // The threshold falls back to a finite number, not to minus infinity like the loudness values
    // around it.
    EXPECT_EQ(momentary.relativeThreshold(), -70.0);
    EXPECT_EQ(momentary.loudnessGlobalMedian(), minusInfinity);
    EXPECT_EQ(momentary.loudnessRange(), 0.0);
    EXPECT_EQ(momentary.samplePeak(), 0.0);
    EXPECT_EQ(momentary.truePeak(), 0.0);
    EXPECT_TRUE(momentary.filterStatesFinite());
    // Rings of 3 s from setMaxWindow serve the short-term query.
    EXPECT_TRUE(momentary.setMaxWindow(3000));
    // Up to here the rings held at most 400 ms, too little for a 3 s window, so the tone is fed
    // again after they have grown.
    momentary.addFrames(tone.data(), tone.size() / 2);
    // The same query throws for momentaryOnly in the table above. Ring length decides whether it
    // is served, not the mode alone.
    EXPECT_NEAR(momentary.loudnessShortterm(), -20.0, 0.1);

    // At 100 frames per second 9 ms is 0.9 frames and 10 ms exactly one, so the two queries lie on
    // either side of the rounding and reach the same result by different ways.
    Meter slow(1, 100L, Mode::Momentary);  // 0.9 frames round down to none
    EXPECT_EQ(slow.loudnessWindow(9), minusInfinity);
    EXPECT_EQ(slow.loudnessWindow(10), minusInfinity);  // one frame of nothing yet: silence

    Meter peaks(2, 48000L, Mode::SamplePeak);
    peaks.addFrames(tone.data(), tone.size() / 2);
    EXPECT_TRUE(peaks.filterStatesFinite());
    // In a list, a meter without the global mode counts as one with no blocks; it is not refused
    // like a null or moved-from entry.
    EXPECT_EQ(Meter::loudnessGlobalMultiple({&peaks}), minusInfinity);
    // A level of -20 dB is an amplitude of 10^(-20/20) = 0.1.
    EXPECT_NEAR(peaks.samplePeak(), 0.1, 1e-6);
}

// The public name and the detail name are the same class.
TEST(MeterContract, PublicNameIsTheDetailClass) {
    // Holds only if one name is an alias of the other; a derived class would stop the build here.
    static_assert(std::is_same_v<phonalis::Meter, phonalis::detail::Meter>);
    phonalis::Meter m(1, 48000L, Mode::Global);
    // Binding the reference and passing its address to the list function shows that the two names
    // mix freely. No audio was added, so the result is minus infinity.
    const phonalis::detail::Meter& same = m;
    EXPECT_EQ(Meter::loudnessGlobalMultiple({&same}), minusInfinity);
}

}  // namespace
