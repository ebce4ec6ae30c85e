// libFuzzer target for phonalis::Meter.
//
// The input is decoded into a sequence of at most 16 operations on one to
// three meter slots: construction (any mode byte, 1..64 channels,
// 16..2822400 Hz biased to the edges, the lowest stable rates and the
// interpolator's steps), addFrames/addFramesMT in all eight layouts with any
// split and any sample values (NaN, infinities, subnormals, huge doubles,
// integer extremes, raw input bytes, null pointers for empty calls and, as a
// refused call, with frames > 0), every reconfiguration call including its
// error paths, every query, moves and calls on moved-from meters, and the
// multi-meter functions (with null and moved-from entries too). Each slot
// holds two meters built and reconfigured alike: `main` gets every batch of
// frames in two calls (each on the calling thread or on the pool), `shadow`
// the same frames in one call; each call runs on a signal path (scalar, SSE2,
// AVX2) of the input's choosing. The checks below run after every ingestion
// and, with the refused calls, after every new meter, rate or window, and on
// every slot at the end of the input; a violation aborts, so libFuzzer keeps
// the input.
//
// The work per input is capped (see the budgets below): samples fed, ring
// length, pool threads. Paths stay reachable with little work: blocks come
// after few frames at the low stable rates, 64 channels come with few frames
// or short rings, and high rates with modes that keep short rings.
//
// Build and run: see the README's Fuzzing section (`make fuzz` for the CI
// run, `make fuzz-merge` to grow tests/fuzz/corpus). Replay one input with
// build-fuzz/meter_fuzz FILE. A finding, once fixed, stays as a regression
// case: minimize it (-minimize_crash=1 -runs=10000 FILE) and copy it into
// tests/fuzz/corpus/ under a name that says what it caught.
// Configuring with -DCMAKE_CXX_FLAGS=-DPHONALIS_FUZZ_NO_NULL_SOURCES keeps
// null pointers out of empty calls, for hunting other faults while a finding
// about them is open.
//
// Checked, for both meters of the slot:
//   - no sanitizer report; ingestion leaves the caller's MXCSR unchanged;
//   - truePeak(c) >= samplePeak(c), lastTruePeak(c) >= lastSamplePeak(c),
//     samplePeak(c) >= lastSamplePeak(c); peaks >= 0, never NaN; the
//     all-channel peaks are the maxima; without Mode::SamplePeak the sample
//     peaks are 0; without an interpolator the latest true peak is the latest
//     sample peak, and the since-reset one too unless an interpolator existed
//     before a change of rate (the true peaks are kept then);
//   - the buffer queries: without Mode::Momentary (loudnessShortterm: without
//     rings of 3 s) std::domain_error "<query>: the meter was not built with
//     <mode>", beyond the rings "Requested window larger than currently
//     configured max window" (the ring length follows the sizing in
//     src/meter/impl.cpp); loudnessWindow of less than one frame is -inf;
//   - filterStatesFinite() is false exactly when a NaN or infinity reached a
//     measured channel's filter (with Mode::Momentary) since its states last
//     started, and true while they have seen only clean audio at a stable
//     rate (roles tracked through setChannel, changeParameters and reset);
//   - firstNonFiniteFrame agrees with a plain scan of every batch and of
//     both of its parts; kWeightingStable agrees with a pole check of the
//     designed coefficients at every rate used (every rate from
//     kWeightingStableFrom on is stable), and requireStableKWeighting throws
//     exactly for the others, with its message;
//   - loudnessRange() and the pooled ranges are >= 0 and never NaN, whatever
//     the audio;
//   - while the meter has only seen "clean" audio (finite samples of at most
//     1e100 at a rate whose K-filter is stable), every loudness value is
//     finite or minus infinity, the range finite, and the integrated loudness
//     not below the relative threshold;
//   - without Mode::Global the integrated queries keep their empty results,
//     without Mode::Range the range is 0;
//   - the one-meter multi-meter functions equal the meter's own queries, a
//     meter listed twice gives the same integrated loudness, an empty list
//     gives -inf and 0, a range function given a meter of the other
//     calculator kind throws std::invalid_argument, and a list with a null
//     or moved-from entry makes each function throw std::invalid_argument
//     naming the first such entry;
//   - main and shadow agree to the last bit (any NaN equals any NaN) on every
//     loudness value and on filterStatesFinite and, unless subnormal samples
//     went through addFramesMT (whose sample-peak task does not flush them),
//     on every since-reset peak;
//   - an operation that must fail throws the documented exception with the
//     documented message, and every query answers exactly as before: out of
//     range parameters, bad channel indices, too long windows, null sample
//     pointers with frames > 0 ("addFrames: the sample pointer of channel 2
//     is null, with frames = 7"), and every call but assignment, reset and
//     destruction on a moved-from meter (std::logic_error), whose parameters
//     keep answering;
//   - the reconfiguration calls return what their documentation says.
//
// Audio that is not clean may drive the buffer and integrated queries to NaN
// or +inf: squares of huge doubles overflow to +inf, and the bilinear K-filter
// is unstable at most rates below 3364 Hz (the shelf lies above Nyquist), so
// any sound there grows to +inf and then NaN. Such meters are held only to
// crash-freedom, the peak relations, the range bound, the non-finite states
// they are known to have, and main/shadow equality.

#include <fuzzer/FuzzedDataProvider.h>
#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "phonalis/phonalis.hpp"
#include "phonalis/sample_check.hpp"

// The library may run its sample kernels on several paths (scalar, SSE2,
// AVX2) that must give the same bits; main and shadow are fed on paths of
// the input's choosing.
#if __has_include("signal/signal_path_hook.hpp")
#include "signal/signal_path_hook.hpp"
#define PHONALIS_FUZZ_SIGNAL_PATHS 1
#endif

namespace {

using phonalis::Channel;
using phonalis::ChannelCount;
using phonalis::FrameData;
using phonalis::Mode;
using phonalis::SampleRate;
using phonalis::Meter;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t maxWindowLimitMs = 6535836193916;
// The work of one input is capped so that a worker runs hundreds of inputs a
// second: what costs is the samples fed (a true-peak sample about eight times
// a plain one, through the 49-tap interpolator under the sanitizers), the
// rings that every check reads twice per meter, and the threads of the pools.
// A code path needs few samples: blocks and ring wraps come early at the low
// stable rates, 64 channels come with few frames, and any rate is reachable
// with a mode that keeps short rings.
//
// Doubles of ring per meter: most meters get the small budget (400 ms of three
// channels at 4000 Hz), one in sixteen the large one (400 ms of one channel
// at 48 kHz, 3 s of two at 4000 Hz). A meter over its budget is built at 4000 Hz, or 1200 Hz (the
// cheapest stable rate for 3 s), then with fewer channels.
constexpr std::uint64_t ringBudget = 24000;
constexpr std::uint64_t smallRingBudget = 6000;
constexpr long fallbackRates[] = {4000, 1200};
// Work units fed per input and per batch: one per sample, eight per sample
// through an interpolator.
constexpr std::uint64_t workBudget = std::uint64_t{1} << 15;
constexpr std::uint64_t maxWorkPerBatch = std::uint64_t{1} << 13;
constexpr std::uint64_t interpolatedSampleCost = 8;
// addFramesMT only on meters whose call has at most this many tasks (one per
// true-peak channel, one for loudness, one for sample peaks), so that a
// pool has at most this many threads.
constexpr std::size_t maxPoolTasks = 4;
constexpr int maxOperations = 16;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "meter_fuzz: invariant violated: %s %s\n", what, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

// CHECK(condition, what[, detail]): the detail, often a formatted number, is
// built only when the condition fails.
#define CHECK(condition, ...)                \
    do {                                     \
        if (!(condition)) fail(__VA_ARGS__); \
    } while (false)

std::string num(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// Equal to the last bit; any two NaNs count as equal, since the sign and
// payload of a NaN depend on operand order, which the kernels may choose.
bool sameBits(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool finiteOrMinusInf(double v) { return std::isfinite(v) || v == -inf; }

// Runs `op`, which must throw E with `message` (unless message is null).
template <typename E, typename Op>
void expectThrow(Op&& op, const char* message, const char* what) {
    try {
        op();
    } catch (const E& e) {
        if (message != nullptr && std::strcmp(e.what(), message) != 0) {
            fail(what, std::string("wrong message: ") + e.what());
        }
        return;
    } catch (const std::exception& e) {
        fail(what, std::string("wrong exception: ") + e.what());
    }
    fail(what, "no exception");
}

// --- What the meter is expected to be, from its parameters and the calls made.

// The poles of both designed stages inside the unit circle, checked here from
// the coefficients: kWeightingStable must agree.
bool filterStable(long rate) {
    const auto s = phonalis::KFilter::designStages(static_cast<double>(rate));
    auto stable = [](double a1, double a2) { return std::fabs(a2) < 1.0 && std::fabs(a1) < 1.0 + a2; };
    return stable(s.q1, s.q2) && stable(s.s1, s.s2);
}

std::uint64_t defaultWindow(Mode mode) {
    if (phonalis::hasMode(mode, Mode::Shortterm)) return 3000;
    if (phonalis::hasMode(mode, Mode::Momentary)) return 400;
    return 0;
}

// Ring length: rate x window / 1000 raised to whole sub-blocks, and never
// fewer than 4 sub-blocks with Mode::Momentary nor 30 for windows of 3 s.
std::uint64_t ringFramesFor(std::uint64_t rate, std::uint64_t windowMs, Mode mode) {
    const std::uint64_t s100 = (rate + 5) / 10;
    std::uint64_t frames = rate * windowMs / 1000;
    if (frames % s100 != 0) frames += s100 - frames % s100;
    if (phonalis::hasMode(mode, Mode::Momentary)) frames = std::max(frames, 4 * s100);
    if (windowMs >= 3000) frames = std::max(frames, 30 * s100);
    return frames;
}

// The default roles of a fresh record: L, R, C, (LFE), Ls, Rs for up to six
// channels (four: L, R, Ls, Rs; five: L, R, C, Ls, Rs), nothing measured beyond.
std::vector<Channel> defaultRoles(int channels) {
    using enum Channel;
    if (channels == 4) return {Left, Right, LeftSurround, RightSurround};
    if (channels == 5) return {Left, Right, Center, LeftSurround, RightSurround};
    static constexpr Channel layout[6] = {Left, Right, Center, Unused, LeftSurround, RightSurround};
    std::vector<Channel> roles(static_cast<std::size_t>(channels), Unused);
    for (int c = 0; c < std::min(channels, 6); ++c) roles[static_cast<std::size_t>(c)] = layout[c];
    return roles;
}

// What one channel's K-weighting state has taken in since it last started.
enum class FilterState : std::uint8_t {
    Finite,    // clean audio at a stable rate: stays finite
    Unknown,   // huge finite samples, or sound at an unstable rate: may or may not have overflowed
    Poisoned,  // a NaN or infinite sample was filtered: non-finite until it starts again
};

struct Model {
    Mode mode{};
    int channels = 1;
    long rate = 48000;
    std::uint64_t windowMs = 0;
    std::uint64_t historyMs = std::numeric_limits<std::uint64_t>::max();  // block-list limit as stored
    bool ringsClean = true;    // filter states and rings have seen only clean audio
    bool historyClean = true;  // the calculator has seen only clean audio
    bool peaksComparable = true;
    // An interpolator existed since the peaks were last cleared: a change of
    // rate alone keeps the true peaks it found.
    bool hadInterpolator = false;
    std::vector<Channel> roles;
    std::vector<FilterState> filterStates;

    void fresh() {
        windowMs = defaultWindow(mode);
        historyMs = std::numeric_limits<std::uint64_t>::max();
        ringsClean = historyClean = peaksComparable = true;
        hadInterpolator = hasInterpolator();
        roles = defaultRoles(channels);
        restartFilters();
    }
    void restartFilters() { filterStates.assign(static_cast<std::size_t>(channels), FilterState::Finite); }
    std::uint64_t s100() const { return (static_cast<std::uint64_t>(rate) + 5) / 10; }
    std::uint64_t ringFrames() const { return ringFramesFor(static_cast<std::uint64_t>(rate), windowMs, mode); }
    bool histogram() const { return phonalis::hasMode(mode, Mode::Histogram); }
    bool hasInterpolator() const { return phonalis::hasMode(mode, Mode::TruePeak) && rate < 192000; }
    bool momentary() const { return phonalis::hasMode(mode, Mode::Momentary); }
    // Rings of 3 s: what loudnessShortterm needs.
    bool shortterm() const { return momentary() && ringFrames() >= 30 * s100(); }
    // What filterStatesFinite() must answer, if the model knows.
    std::optional<bool> statesFinite() const {
        bool unknown = false;
        for (std::size_t c = 0; c < roles.size(); ++c) {
            if (roles[c] == Channel::Unused) continue;
            if (filterStates[c] == FilterState::Poisoned) return false;
            unknown = unknown || filterStates[c] == FilterState::Unknown;
        }
        if (unknown) return std::nullopt;
        return true;
    }
    // Work units of one frame fed to one meter.
    std::uint64_t frameCost() const {
        return static_cast<std::uint64_t>(channels) * (hasInterpolator() ? interpolatedSampleCost : 1);
    }
};

struct Slot {
    std::optional<Meter> main;
    std::optional<Meter> shadow;
    Model model;
    bool movedFrom = false;
    bool live() const { return main.has_value() && !movedFrom; }
};

// --- Everything the queries answer, for "nothing changed" and main/shadow.

// How a buffer query answered.
enum class Outcome : std::uint8_t { Value, WindowTooLarge, NotBuilt };

constexpr const char* windowTooLargeMessage = "Requested window larger than currently configured max window";

struct Snapshot {
    std::vector<double> loudness;    // the value, 0 when the query threw
    std::vector<Outcome> outcome;
    std::vector<double> peaks;       // since-reset peaks
    std::vector<double> lastPeaks;   // latest-call peaks
    int channels = 0;
    long rate = 0;
    unsigned mode = 0;
    bool statesFinite = true;
};

// Runs a query; a std::domain_error must carry one of the two messages a
// buffer query gives ("<query>: the meter was not built with <mode>" names
// `query` and `mode`).
template <typename Q>
Outcome runQuery(Q&& query, double& value, const char* name, const char* mode) {
    try {
        value = query();
        return Outcome::Value;
    } catch (const std::domain_error& e) {
        value = 0.0;
        if (std::strcmp(e.what(), windowTooLargeMessage) == 0) return Outcome::WindowTooLarge;
        const std::string notBuilt = std::string(name) + ": the meter was not built with " + mode;
        CHECK(notBuilt == e.what(), "buffer query message", e.what());
        return Outcome::NotBuilt;
    }
}

// `refused`: the query is not run but recorded as NotBuilt, as the model
// says it answers (exceptions cost tens of microseconds under the
// sanitizers; the full checks run them).
template <typename Q>
void record(Snapshot& s, Q&& query, const char* name = "", const char* mode = "", bool refused = false) {
    double v = 0.0;
    s.outcome.push_back(refused ? Outcome::NotBuilt : runQuery(query, v, name, mode));
    s.loudness.push_back(v);
}

// Everything the meter answers; given a model, the queries it refuses for
// want of rings are recorded without being run.
Snapshot snapshot(const Meter& m, const Model* model = nullptr) {
    Snapshot s;
    s.channels = m.getChannels();
    s.rate = m.getSampleRate();
    s.mode = static_cast<unsigned>(m.getMode());
    s.loudness.reserve(10);
    s.outcome.reserve(10);
    s.peaks.reserve(2 * static_cast<std::size_t>(s.channels) + 2);
    s.lastPeaks.reserve(2 * static_cast<std::size_t>(s.channels) + 2);
    const bool noRings = model != nullptr && !model->momentary();
    const bool noShortterm = model != nullptr && !model->shortterm();
    record(s, [&] { return m.loudnessMomentary(); }, "loudnessMomentary", "Mode::Momentary", noRings);
    record(s, [&] { return m.loudnessShortterm(); }, "loudnessShortterm", "Mode::Shortterm", noShortterm);
    record(s, [&] { return m.loudnessWindow(100); }, "loudnessWindow", "Mode::Momentary", noRings);
    record(s, [&] { return m.loudnessGlobal(); });
    record(s, [&] { return m.relativeThreshold(); });
    record(s, [&] { return m.loudnessGlobalUngated(); });
    record(s, [&] { return m.loudnessGlobalMedian(); });
    record(s, [&] { return m.loudnessGlobalMedianAfterGate(); });
    record(s, [&] { return m.loudnessGlobalMedianUngated(); });
    record(s, [&] { return m.loudnessRange(); });
    for (int c = 0; c < s.channels; ++c) {
        s.peaks.push_back(m.samplePeak(static_cast<unsigned>(c)));
        s.peaks.push_back(m.truePeak(static_cast<unsigned>(c)));
        s.lastPeaks.push_back(m.lastSamplePeak(static_cast<unsigned>(c)));
        s.lastPeaks.push_back(m.lastTruePeak(static_cast<unsigned>(c)));
    }
    s.peaks.push_back(m.samplePeak());
    s.peaks.push_back(m.truePeak());
    s.lastPeaks.push_back(m.lastSamplePeak());
    s.lastPeaks.push_back(m.lastTruePeak());
    s.statesFinite = m.filterStatesFinite();
    return s;
}

void compareSnapshots(const Snapshot& a, const Snapshot& b, bool withPeaks, bool withLastPeaks, const char* what) {
    CHECK(a.channels == b.channels && a.rate == b.rate && a.mode == b.mode, what);
    CHECK(a.statesFinite == b.statesFinite, what, "filterStatesFinite");
    for (std::size_t i = 0; i < a.loudness.size(); ++i) {
        if (a.outcome[i] != b.outcome[i] || !sameBits(a.loudness[i], b.loudness[i])) {
            fail(what, "loudness query " + std::to_string(i) + ": " + num(a.loudness[i]) + " vs " +
                           num(b.loudness[i]));
        }
    }
    if (withPeaks) {
        for (std::size_t i = 0; i < a.peaks.size(); ++i) {
            if (!sameBits(a.peaks[i], b.peaks[i])) {
                fail(what, "peak " + std::to_string(i) + ": " + num(a.peaks[i]) + " vs " + num(b.peaks[i]));
            }
        }
    }
    if (withLastPeaks) {
        for (std::size_t i = 0; i < a.lastPeaks.size(); ++i) {
            if (!sameBits(a.lastPeaks[i], b.lastPeaks[i])) {
                fail(what, "last peak " + std::to_string(i));
            }
        }
    }
}

// --- Invariants of one meter against its model.

// What a buffer query over `frames` frames must do: NotBuilt without the
// rings it needs (`needsShortterm`: 3 s of them), WindowTooLarge beyond the
// rings, else a value: minus infinity for no frames, finite or minus infinity
// while the rings are clean.
void checkBufferOutcome(const Model& model, std::uint64_t frames, bool overflow, bool needsShortterm,
                        Outcome outcome, double v, const char* what) {
    const Outcome expected = !model.momentary() || (needsShortterm && !model.shortterm()) ? Outcome::NotBuilt
                             : overflow || frames > model.ringFrames()                  ? Outcome::WindowTooLarge
                                                                                        : Outcome::Value;
    if (outcome != expected) {
        fail(what, "answered " + std::to_string(static_cast<int>(outcome)) + ", expected " +
                       std::to_string(static_cast<int>(expected)) + " for " + std::to_string(frames) + " frames");
    }
    if (outcome != Outcome::Value) return;
    if (frames == 0) {
        CHECK(v == -inf, what, "a window of no frames must be minus infinity, not " + num(v));
    } else if (model.ringsClean) {
        CHECK(finiteOrMinusInf(v), what, num(v));
    }
}

void checkWindow(const Model& model, const Meter& m, std::uint64_t ms) {
    const auto rate = static_cast<std::uint64_t>(model.rate);
    const bool overflow = ms != 0 && rate > std::numeric_limits<std::uint64_t>::max() / ms;
    const std::uint64_t frames = overflow ? 0 : ms * rate / 1000;
    double v = 0.0;
    const Outcome outcome = runQuery([&] { return m.loudnessWindow(ms); }, v, "loudnessWindow", "Mode::Momentary");
    checkBufferOutcome(model, frames, overflow, false, outcome, v, "loudnessWindow");
}

// Checks one meter against its model and returns what it answered.
// `full` adds what throws (refused queries, bad channel indices, the range
// function of the other calculator kind) and the one-meter aggregates: run
// after the calls that change what these answer, and at the end of an input.
Snapshot checkMeter(const Model& model, const Meter& m, bool full) {
    CHECK(m.getChannels() == model.channels && m.getSampleRate() == model.rate && m.getMode() == model.mode,
          "meter parameters");
    const Snapshot snap = snapshot(m, full ? nullptr : &model);
    const auto channels = static_cast<unsigned>(model.channels);

    // Peaks: snapshot order is samplePeak(c), truePeak(c) / lastSamplePeak(c), lastTruePeak(c), then the
    // all-channel values.
    double maxSample = 0.0, maxTrue = 0.0, maxLastSample = 0.0;
    for (unsigned c = 0; c < channels; ++c) {
        const double sp = snap.peaks[2 * c], tp = snap.peaks[2 * c + 1];
        const double lsp = snap.lastPeaks[2 * c], ltp = snap.lastPeaks[2 * c + 1];
        CHECK(!std::isnan(sp) && !std::isnan(tp) && !std::isnan(lsp) && !std::isnan(ltp), "peak NaN");
        CHECK(sp >= 0.0 && lsp >= 0.0, "negative peak");
        CHECK(tp >= sp, "truePeak(c) >= samplePeak(c)", num(tp) + " < " + num(sp));
        CHECK(ltp >= lsp, "lastTruePeak(c) >= lastSamplePeak(c)", num(ltp) + " < " + num(lsp));
        CHECK(sp >= lsp, "samplePeak(c) >= lastSamplePeak(c)");
        if (!phonalis::hasMode(model.mode, Mode::SamplePeak)) {
            CHECK(sp == 0.0 && lsp == 0.0, "sample peaks without Mode::SamplePeak");
        }
        if (!model.hasInterpolator()) {
            CHECK(sameBits(ltp, lsp), "latest true peak without interpolator");
            if (!model.hadInterpolator) CHECK(sameBits(tp, sp), "true peak without interpolator");
        }
        maxSample = std::max(maxSample, sp);
        maxTrue = std::max(maxTrue, tp);
        maxLastSample = std::max(maxLastSample, lsp);
    }
    const std::size_t all = 2 * channels;
    CHECK(sameBits(snap.peaks[all], maxSample), "samplePeak() is the maximum");
    CHECK(sameBits(snap.peaks[all + 1], maxTrue), "truePeak() is the maximum");
    CHECK(sameBits(snap.lastPeaks[all], maxLastSample), "lastSamplePeak() is the maximum");
    CHECK(snap.lastPeaks[all + 1] >= snap.lastPeaks[all], "lastTruePeak() >= lastSamplePeak()");
    if (full) {
    expectThrow<std::out_of_range>([&] { (void)m.samplePeak(channels); }, "Invalid channel index", "samplePeak(bad)");
    expectThrow<std::out_of_range>([&] { (void)m.truePeak(channels); }, "Invalid channel index", "truePeak(bad)");
    expectThrow<std::out_of_range>([&] { (void)m.lastSamplePeak(channels + 7); }, "Invalid channel index",
                                   "lastSamplePeak(bad)");
    expectThrow<std::out_of_range>([&] { (void)m.lastTruePeak(~0u); }, "Invalid channel index",
                                   "lastTruePeak(bad)");
    }

    // Buffer queries: momentary, short-term, a 100 ms window, then windows of
    // 0 ms and of 1 ms more than the kept window.
    const std::uint64_t s100 = model.s100();
    checkBufferOutcome(model, 4 * s100, false, false, snap.outcome[0], snap.loudness[0], "loudnessMomentary");
    checkBufferOutcome(model, 30 * s100, false, true, snap.outcome[1], snap.loudness[1], "loudnessShortterm");
    checkBufferOutcome(model, static_cast<std::uint64_t>(model.rate) * 100 / 1000, false, false, snap.outcome[2],
                       snap.loudness[2], "loudnessWindow(100)");
    if (full) {
        checkWindow(model, m, 0);
        checkWindow(model, m, model.windowMs + 1);
    }

    // The filter states: false exactly when a non-finite sample reached a
    // measured channel, as far as the model knows.
    if (const auto finite = model.statesFinite()) {
        CHECK(snap.statesFinite == *finite, "filterStatesFinite",
              *finite ? "false after clean audio" : "true after a non-finite sample in a measured channel");
    }

    // Integrated queries.
    const double global = snap.loudness[3];
    const double threshold = snap.loudness[4];
    const double ungated = snap.loudness[5];
    const double median = snap.loudness[6];
    const double medianGated = snap.loudness[7];
    const double medianUngated = snap.loudness[8];
    const double range = snap.loudness[9];
    for (std::size_t i = 3; i < 10; ++i) CHECK(snap.outcome[i] == Outcome::Value, "an integrated query threw");
    if (!phonalis::hasMode(model.mode, Mode::Global)) {
        CHECK(global == -inf && ungated == -inf && median == -inf && medianGated == -inf &&
                       medianUngated == -inf && threshold == -70.0,
                   "integrated queries without Mode::Global");
    }
    if (!phonalis::hasMode(model.mode, Mode::Range)) {
        CHECK(range == 0.0, "loudnessRange without Mode::Range", num(range));
    }
    if (model.historyClean) {
        CHECK(finiteOrMinusInf(global), "loudnessGlobal", num(global));
        CHECK(std::isfinite(threshold), "relativeThreshold", num(threshold));
        CHECK(finiteOrMinusInf(ungated), "loudnessGlobalUngated", num(ungated));
        CHECK(finiteOrMinusInf(median), "loudnessGlobalMedian", num(median));
        CHECK(finiteOrMinusInf(medianGated), "loudnessGlobalMedianAfterGate", num(medianGated));
        CHECK(finiteOrMinusInf(medianUngated), "loudnessGlobalMedianUngated", num(medianUngated));
        CHECK(std::isfinite(range) && range >= 0.0, "loudnessRange() >= 0", num(range));
        if (global != -inf) {
            CHECK(global >= threshold - 1e-9, "loudnessGlobal >= relativeThreshold",
                       num(global) + " < " + num(threshold));
            // A block list has no median of a single block; a histogram has.
            CHECK(ungated != -inf && (medianUngated != -inf || !phonalis::hasMode(model.mode, Mode::Histogram)),
                  "blocks stored but no ungated result");
        }
    }
    // Whatever the audio: +inf block energies (overflowed squares) may make
    // the range +inf, never NaN or negative.
    CHECK(!std::isnan(range) && range >= 0.0, "loudnessRange() >= 0 (any audio)", num(range));

    if (!full) return snap;
    // The one-meter aggregates are the meter's own results.
    const std::vector<const Meter*> one{&m};
    CHECK(sameBits(Meter::loudnessGlobalMultiple(one), global), "loudnessGlobalMultiple({m})");
    CHECK(sameBits(Meter::loudnessGlobalMultiple({&m, &m}), global), "loudnessGlobalMultiple({m, m})");
    if (model.histogram()) {
        CHECK(sameBits(Meter::loudnessRangeMultipleHist(one), range), "loudnessRangeMultipleHist({m})");
        expectThrow<std::invalid_argument>([&] { (void)Meter::loudnessRangeMultipleBlocks(one); }, nullptr,
                                           "loudnessRangeMultipleBlocks({histogram meter})");
    } else {
        CHECK(sameBits(Meter::loudnessRangeMultipleBlocks(one), range), "loudnessRangeMultipleBlocks({m})");
        expectThrow<std::invalid_argument>([&] { (void)Meter::loudnessRangeMultipleHist(one); }, nullptr,
                                           "loudnessRangeMultipleHist({block-list meter})");
    }
    return snap;
}

// The full checks' refusals run on `main` only: the shadow runs the same
// code, and exceptions are the costliest part of a check.
void checkSlot(const Slot& slot, bool full = false) {
    if (!slot.live()) return;
    compareSnapshots(checkMeter(slot.model, *slot.main, full), checkMeter(slot.model, *slot.shadow, false),
                     slot.model.peaksComparable, false, "split calls equal one call");
}

// --- Decoding.

// Rates biased to the edges (16, the lowest stable rates, the interpolator's
// steps at 96 and 192 kHz) and to the cheap stable rates, where blocks come
// after few frames.
long pickRate(FuzzedDataProvider& in) {
    static constexpr long interesting[] = {16,    17,    18,    27,     1200,   3363,  3364, 4000,
                                           8000,  1000,  44100, 44105,  48000,  96000, 95999, 192000};
    const auto pick = in.ConsumeIntegralInRange<unsigned>(0, 23);
    if (pick < std::size(interesting)) return interesting[pick];
    if (pick < 19) return in.ConsumeIntegralInRange<long>(16, 4000);
    if (pick < 21) return in.ConsumeIntegralInRange<long>(4000, 200000);
    return in.ConsumeIntegralInRange<long>(16, 2822400);
}

// The library's stability predicate and its throwing form against the pole
// check above.
void checkStability(long rate) {
    const bool inRange = rate >= 16 && rate <= 2822400;
    const bool stable = inRange && filterStable(rate);
    CHECK(phonalis::kWeightingStable(rate) == stable, "kWeightingStable", std::to_string(rate));
    CHECK(stable || !inRange || rate < phonalis::kWeightingStableFrom, "unstable above kWeightingStableFrom",
          std::to_string(rate));
    if (stable) {
        phonalis::requireStableKWeighting(rate);
        return;
    }
    const std::string message =
        inRange ? "the K-weighting filter is unstable at " + std::to_string(rate) + " Hz; resample to at least " +
                      std::to_string(phonalis::kWeightingStableFrom) + " Hz"
                : "the sample rate " + std::to_string(rate) + " Hz is outside the range 16 to 2822400 Hz";
    expectThrow<std::invalid_argument>([&] { phonalis::requireStableKWeighting(rate); }, message.c_str(),
                                       "requireStableKWeighting");
}

// Channel count and rate brought within the ring budget for this mode and window.
void fitBudget(int& channels, long& rate, Mode mode, std::uint64_t windowMs, std::uint64_t budget = ringBudget) {
    std::uint64_t frames = ringFramesFor(static_cast<std::uint64_t>(rate), windowMs, mode);
    for (const long fallback : fallbackRates) {
        if (frames <= budget) break;
        rate = fallback;
        frames = ringFramesFor(static_cast<std::uint64_t>(rate), windowMs, mode);
    }
    if (frames > 0) {
        channels = static_cast<int>(std::min<std::uint64_t>(channels, std::max<std::uint64_t>(1, budget / frames)));
    }
}

void construct(FuzzedDataProvider& in, Slot& slot) {
    const auto mode = static_cast<Mode>(in.ConsumeIntegral<std::uint8_t>());
    int channels = in.ConsumeIntegralInRange<int>(1, 64);
    if (in.ConsumeBool()) channels = in.ConsumeIntegralInRange<int>(1, 8);
    long rate = pickRate(in);
    fitBudget(channels, rate, mode, defaultWindow(mode),
              in.ConsumeIntegralInRange<int>(0, 15) == 0 ? ringBudget : smallRingBudget);
    checkStability(rate);
    slot.main.reset();
    slot.shadow.reset();
    slot.main.emplace(ChannelCount(channels), SampleRate(rate), mode);
    slot.shadow.emplace(ChannelCount(channels), SampleRate(rate), mode);
    slot.movedFrom = false;
    slot.model.mode = mode;
    slot.model.channels = channels;
    slot.model.rate = rate;
    slot.model.fresh();
}

// One batch of frames in one layout, owned here; `at(first)` gives the
// FrameData of the frames from `first` on.
struct Batch {
    std::size_t layout = 0;
    std::size_t channels = 1;
    std::uint64_t frames = 0;
    std::vector<float> f;
    std::vector<double> d;
    std::vector<short> s;
    std::vector<int> i;
    std::vector<std::vector<float>> pf;
    std::vector<std::vector<double>> pd;
    std::vector<std::vector<short>> ps;
    std::vector<std::vector<int>> pi;
    bool nullWhenEmpty = false;  // an empty call gets null pointers, as from an empty container
    bool clean = true;      // finite, |x| <= 1e100
    bool silent = true;
    bool subnormal = false;
    // Per channel: a NaN or infinity, a finite sample above 1e100, any sound.
    std::vector<std::uint8_t> nonFinite, huge, sound;
    std::vector<std::uint64_t> badFrames;  // frames with a non-finite sample, ascending

    template <typename T>
    static std::vector<const T*> offset(const std::vector<std::vector<T>>& planes, std::uint64_t first) {
        std::vector<const T*> p;
        for (const auto& plane : planes) p.push_back(plane.data() + first);
        return p;
    }
};

// Keeps the planar pointer arrays alive for one call.
struct PlanarPointers {
    std::vector<const float*> f;
    std::vector<const double*> d;
    std::vector<const short*> s;
    std::vector<const int*> i;
};

FrameData frameDataAt(const Batch& b, std::uint64_t first, std::uint64_t count, PlanarPointers& keep) {
    if (count == 0 && b.nullWhenEmpty) {
        keep = PlanarPointers{};
        keep.f.assign(b.channels, nullptr);
        keep.d.assign(b.channels, nullptr);
        keep.s.assign(b.channels, nullptr);
        keep.i.assign(b.channels, nullptr);
        switch (b.layout) {
            case 0: return FrameData(std::in_place_index<0>, nullptr);
            case 1: return FrameData(std::in_place_index<1>, keep.f.data());
            case 2: return FrameData(std::in_place_index<2>, nullptr);
            case 3: return FrameData(std::in_place_index<3>, keep.d.data());
            case 4: return FrameData(std::in_place_index<4>, nullptr);
            case 5: return FrameData(std::in_place_index<5>, keep.s.data());
            case 6: return FrameData(std::in_place_index<6>, nullptr);
            default: return FrameData(std::in_place_index<7>, keep.i.data());
        }
    }
    const std::size_t k = first * b.channels;
    switch (b.layout) {
        case 0: return FrameData(std::in_place_index<0>, b.f.data() + k);
        case 1: keep.f = Batch::offset(b.pf, first); return FrameData(std::in_place_index<1>, keep.f.data());
        case 2: return FrameData(std::in_place_index<2>, b.d.data() + k);
        case 3: keep.d = Batch::offset(b.pd, first); return FrameData(std::in_place_index<3>, keep.d.data());
        case 4: return FrameData(std::in_place_index<4>, b.s.data() + k);
        case 5: keep.s = Batch::offset(b.ps, first); return FrameData(std::in_place_index<5>, keep.s.data());
        case 6: return FrameData(std::in_place_index<6>, b.i.data() + k);
        default: keep.i = Batch::offset(b.pi, first); return FrameData(std::in_place_index<7>, keep.i.data());
    }
}

double specialValue(FuzzedDataProvider& in, bool isDouble) {
    static constexpr double specials[] = {
        std::numeric_limits<double>::quiet_NaN(),
        inf,
        -inf,
        static_cast<double>(std::numeric_limits<float>::denorm_min()),
        -static_cast<double>(std::numeric_limits<float>::denorm_min()),
        static_cast<double>(std::numeric_limits<float>::max()),
        static_cast<double>(std::numeric_limits<float>::lowest()),
        static_cast<double>(std::numeric_limits<float>::min()),
        -0.0,
        1.0,
        -1.0,
        std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::max(),
        1e200,
        -1e150,
        std::numeric_limits<double>::min() / 3,
    };
    const std::size_t n = isDouble ? std::size(specials) : 11;
    return specials[in.ConsumeIntegralInRange<std::size_t>(0, n - 1)];
}

template <typename T>
T toSample(double v) {
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(v);
    } else {
        if (std::isnan(v)) return 0;
        const double scaled = v * static_cast<double>(std::numeric_limits<T>::max());
        if (scaled >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
        if (scaled <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
        return static_cast<T>(scaled);
    }
}

// Records what sample k (frame k / channels) holds.
template <typename T>
void note(Batch& b, std::size_t k, T x) {
    const std::size_t c = k % b.channels;
    if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(x)) {
            b.clean = false;
            b.nonFinite[c] = 1;
            const std::uint64_t frame = k / b.channels;
            if (b.badFrames.empty() || b.badFrames.back() != frame) b.badFrames.push_back(frame);
        } else if (std::fabs(static_cast<double>(x)) > 1e100) {
            b.clean = false;
            b.huge[c] = 1;
        }
        if (std::fpclassify(x) == FP_SUBNORMAL) b.subnormal = true;
    }
    if (x != 0) {
        b.silent = false;
        b.sound[c] = 1;
    }
}

// The recipe's samples: silence, a sine (by rotation, cheaper than sin() per
// sample), noise, a square wave at half the rate, or a constant. Generated
// without coverage or sanitizer instrumentation: this loop runs once per
// sample and checks nothing. Says whether any sample is not zero.
template <typename T>
__attribute__((no_sanitize("address", "undefined", "coverage"))) bool generate(T* v, std::size_t n, std::size_t channels,
                                                                           unsigned kind, double amplitude,
                                                                           double step, std::uint32_t lcg) {
    const double cosStep = std::cos(step), sinStep = std::sin(step);
    double re = 1.0, im = 0.0;  // (cos, sin) of step x frame
    bool sound = false;
    for (std::size_t k = 0; k < n; ++k) {
        double x = 0.0;
        switch (kind) {
            case 0: x = 0.0; break;
            case 1:
                x = amplitude * im;
                if (k % channels == channels - 1) {
                    const double r = re * cosStep - im * sinStep;
                    im = re * sinStep + im * cosStep;
                    re = r;
                }
                break;
            case 2:
                lcg = lcg * 1664525u + 1013904223u;
                x = amplitude * (static_cast<double>(lcg >> 8) / 8388608.0 - 1.0);
                break;
            case 3: x = (k / channels) % 2 == 0 ? amplitude : -amplitude; break;
            default: x = amplitude; break;
        }
        v[k] = toSample<T>(x);
        sound = sound || v[k] != 0;
    }
    return sound;
}

// Fills `out` (interleaved, or one plane per channel) from a small recipe.
template <typename T>
void fill(FuzzedDataProvider& in, Batch& b, std::vector<T>& interleaved, std::vector<std::vector<T>>& planes,
          bool planar) {
    // An empty batch still gets one element of storage, so its pointers are
    // not null unless nullWhenEmpty asks for that.
    const std::size_t n = std::max<std::size_t>(b.frames * b.channels, 1);
    std::vector<T> v(n);
    const auto kind = in.ConsumeIntegralInRange<unsigned>(0, 4);
    const double amplitude = in.ConsumeProbability<double>() * (in.ConsumeBool() ? 1.0 : 2.0);
    const double step = 0.001 + in.ConsumeProbability<double>();
    const std::uint32_t lcg = in.ConsumeIntegral<std::uint32_t>() | 1u;
    // The recipe's samples are finite and at most 2 in magnitude; sound in
    // one channel counts for all.
    const bool sound = generate(v.data(), n, b.channels, kind, amplitude, step, lcg) && b.frames > 0;
    b.nonFinite.assign(b.channels, 0);
    b.huge.assign(b.channels, 0);
    b.sound.assign(b.channels, sound ? 1 : 0);
    b.silent = !sound;
    std::vector<std::size_t> touched;  // samples set from the input, noted once they are final
    // Raw bytes from the input, then a few special values.
    if (in.ConsumeBool()) {
        const std::size_t count = std::min<std::size_t>(n, in.ConsumeIntegralInRange<std::size_t>(0, 64));
        for (std::size_t k = 0; k < count; ++k) {
            std::array<std::uint8_t, sizeof(T)> bytes{};
            for (auto& byte : bytes) byte = in.ConsumeIntegral<std::uint8_t>();
            touched.push_back(in.ConsumeIntegralInRange<std::size_t>(0, n - 1));
            std::memcpy(&v[touched.back()], bytes.data(), sizeof(T));
        }
    }
    const auto specials = in.ConsumeIntegralInRange<unsigned>(0, 3);
    for (unsigned k = 0; k < specials; ++k) {
        T x;
        if constexpr (std::is_floating_point_v<T>) {
            x = static_cast<T>(specialValue(in, std::is_same_v<T, double>));
        } else {
            static constexpr T extremes[] = {std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), 0, 1, -1};
            x = extremes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(extremes) - 1)];
        }
        touched.push_back(in.ConsumeIntegralInRange<std::size_t>(0, n - 1));
        v[touched.back()] = x;
    }
    // The one element of an empty batch is storage only, never fed.
    for (const std::size_t k : touched) {
        if (k < b.frames * b.channels) note(b, k, v[k]);
    }
    std::sort(b.badFrames.begin(), b.badFrames.end());
    b.badFrames.erase(std::unique(b.badFrames.begin(), b.badFrames.end()), b.badFrames.end());
    if (!planar) {
        interleaved = std::move(v);
        return;
    }
    planes.assign(b.channels, std::vector<T>(std::max<std::uint64_t>(b.frames, 1)));
    for (std::size_t f = 0; f < b.frames; ++f) {
        for (std::size_t c = 0; c < b.channels; ++c) planes[c][f] = v[f * b.channels + c];
    }
}

Batch makeBatch(FuzzedDataProvider& in, const Model& model, std::uint64_t& budget) {
    Batch b;
    b.layout = in.ConsumeIntegralInRange<std::size_t>(0, 7);
    b.channels = static_cast<std::size_t>(model.channels);
    const std::uint64_t cost = model.frameCost();
    const std::uint64_t cap = std::min(budget, maxWorkPerBatch) / cost;
    const std::uint64_t s100 = model.s100();
    switch (in.ConsumeIntegralInRange<unsigned>(0, 3)) {
        case 0: b.frames = in.ConsumeIntegralInRange<std::uint64_t>(0, 64); break;
        case 1: {
            const auto blocks = in.ConsumeIntegralInRange<std::uint64_t>(1, 34);
            const auto delta = in.ConsumeIntegralInRange<int>(-1, 1);
            b.frames = blocks * s100 + static_cast<std::uint64_t>(delta);
            break;
        }
        default: b.frames = in.ConsumeIntegralInRange<std::uint64_t>(0, cap); break;
    }
    b.frames = std::min(b.frames, cap);
    budget -= b.frames * cost;
    b.nullWhenEmpty = in.ConsumeBool();
#ifdef PHONALIS_FUZZ_NO_NULL_SOURCES
    b.nullWhenEmpty = false;
#endif
    const bool planar = b.layout % 2 == 1;
    switch (b.layout / 2) {
        case 0: fill(in, b, b.f, b.pf, planar); break;
        case 1: fill(in, b, b.d, b.pd, planar); break;
        case 2: fill(in, b, b.s, b.ps, planar); break;
        default: fill(in, b, b.i, b.pi, planar); break;
    }
    return b;
}

void feed(Meter& m, FrameData data, std::uint64_t frames, bool threaded, unsigned path) {
#ifdef PHONALIS_FUZZ_SIGNAL_PATHS
    using phonalis::detail::SignalPath;
    static constexpr SignalPath paths[] = {SignalPath::Plain, SignalPath::Sse2, SignalPath::Avx2};
    phonalis::detail::setSignalPath(paths[path % 3]);
#else
    (void)path;
#endif
    const unsigned csr = _mm_getcsr();
    if (threaded) {
        m.addFramesMT(data, static_cast<unsigned long>(frames));
    } else {
        m.addFrames(data, frames);
    }
    CHECK(_mm_getcsr() == csr, "ingestion restores the caller's MXCSR");
}

// The first frame from `first` on, of `count`, with a non-finite sample, as
// firstNonFiniteFrame must find it.
std::uint64_t firstBadFrame(const Batch& b, std::uint64_t first, std::uint64_t count) {
    const auto it = std::lower_bound(b.badFrames.begin(), b.badFrames.end(), first);
    return it == b.badFrames.end() || *it >= first + count ? count : *it - first;
}

std::size_t poolTasks(const Model& model) {
    return (model.hasInterpolator() ? static_cast<std::size_t>(model.channels) : 0) + (model.momentary() ? 1 : 0) +
           (phonalis::hasMode(model.mode, Mode::SamplePeak) ? 1 : 0);
}

// addFrames or addFramesMT given a null pointer with frames > 0: the
// interleaved pointer, the planar array, or one channel's pointer. Refused
// with std::invalid_argument naming the call and the pointer; nothing changes.
void nullFrames(FuzzedDataProvider& in, Slot& slot, const Batch& b, bool threaded) {
    const std::uint64_t frames = std::max<std::uint64_t>(b.frames, 1) + in.ConsumeIntegralInRange<std::uint64_t>(0, 3);
    const char* call = threaded ? "addFramesMT" : "addFrames";
    PlanarPointers keep;
    FrameData data = frameDataAt(b, 0, 0, keep);
    std::string what;
    const bool planar = b.layout % 2 == 1;
    if (!planar || in.ConsumeBool()) {
        std::visit([](auto& p) { p = nullptr; }, data);
        what = planar ? "the array of channel pointers" : "the sample pointer";
    } else {
        // Pointers to storage (one element when the batch is empty), then a
        // null one among the channels.
        const auto c = in.ConsumeIntegralInRange<std::size_t>(0, b.channels - 1);
        switch (b.layout / 2) {
            case 0:
                keep.f = Batch::offset(b.pf, 0);
                keep.f[c] = nullptr;
                data = FrameData(std::in_place_index<1>, keep.f.data());
                break;
            case 1:
                keep.d = Batch::offset(b.pd, 0);
                keep.d[c] = nullptr;
                data = FrameData(std::in_place_index<3>, keep.d.data());
                break;
            case 2:
                keep.s = Batch::offset(b.ps, 0);
                keep.s[c] = nullptr;
                data = FrameData(std::in_place_index<5>, keep.s.data());
                break;
            default:
                keep.i = Batch::offset(b.pi, 0);
                keep.i[c] = nullptr;
                data = FrameData(std::in_place_index<7>, keep.i.data());
                break;
        }
        what = "the sample pointer of channel " + std::to_string(c);
    }
    const std::string message = std::string(call) + ": " + what + " is null, with frames = " + std::to_string(frames);
    const Snapshot before = snapshot(*slot.main);
    expectThrow<std::invalid_argument>(
        [&] {
            if (threaded) {
                slot.main->addFramesMT(data, static_cast<unsigned long>(frames));
            } else {
                slot.main->addFrames(data, frames);
            }
        },
        message.c_str(), "a null sample pointer with frames > 0");
    compareSnapshots(before, snapshot(*slot.main), true, true, "a refused call changes nothing");
}

void addFrames(FuzzedDataProvider& in, Slot& slot, std::uint64_t& budget) {
    Batch b = makeBatch(in, slot.model, budget);
    const auto split = in.ConsumeIntegralInRange<std::uint64_t>(0, b.frames);
    // Pools are costly to start: few calls go to them, and only with few tasks.
    const bool poolAllowed = poolTasks(slot.model) <= maxPoolTasks;
    const bool firstThreaded = poolAllowed && in.ConsumeIntegralInRange<int>(0, 7) == 0;
    const bool secondThreaded = poolAllowed && in.ConsumeIntegralInRange<int>(0, 7) == 0;
    const bool shadowThreaded = poolAllowed && in.ConsumeIntegralInRange<int>(0, 15) == 0;
    const auto paths = in.ConsumeIntegral<std::uint8_t>();
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
        nullFrames(in, slot, b, firstThreaded);
        return;
    }
    PlanarPointers p1, p2, p3;
    const FrameData first = frameDataAt(b, 0, split, p1);
    const FrameData second = frameDataAt(b, split, b.frames - split, p2);
    const FrameData all = frameDataAt(b, 0, b.frames, p3);
    const int channels = slot.model.channels;
    CHECK(phonalis::firstNonFiniteFrame(first, split, channels) == firstBadFrame(b, 0, split),
          "firstNonFiniteFrame (first part)");
    CHECK(phonalis::firstNonFiniteFrame(second, b.frames - split, channels) ==
              firstBadFrame(b, split, b.frames - split),
          "firstNonFiniteFrame (second part)");
    CHECK(phonalis::firstNonFiniteFrame(all, b.frames, channels) == firstBadFrame(b, 0, b.frames),
          "firstNonFiniteFrame");
    feed(*slot.main, first, split, firstThreaded, paths);
    feed(*slot.main, second, b.frames - split, secondThreaded, paths / 3u);
    feed(*slot.shadow, all, b.frames, shadowThreaded, paths / 9u);

    // The latest-call peaks of the second call must equal those of a call of
    // just those frames; checked through the model-free relations above.
    const bool stable = filterStable(slot.model.rate);
    if (!b.clean || (!b.silent && !stable)) {
        if (slot.model.momentary()) {
            slot.model.ringsClean = false;
            slot.model.historyClean = false;
        }
    }
    // Only Mode::Momentary filters, and only the measured channels.
    if (slot.model.momentary()) {
        for (std::size_t c = 0; c < b.channels; ++c) {
            FilterState& state = slot.model.filterStates[c];
            if (slot.model.roles[c] == Channel::Unused || state == FilterState::Poisoned) continue;
            if (b.nonFinite[c]) {
                state = FilterState::Poisoned;
            } else if (b.huge[c] || (b.sound[c] && !stable)) {
                state = FilterState::Unknown;
            }
        }
    }
    if (b.subnormal && (firstThreaded || secondThreaded || shadowThreaded)) {
        slot.model.peaksComparable = false;
    }
}

void reset(Slot& slot) {
    slot.main->reset();
    slot.shadow->reset();
    slot.movedFrom = false;
    slot.model.fresh();
}

void changeParameters(FuzzedDataProvider& in, Slot& slot) {
    int channels = in.ConsumeIntegralInRange<int>(-2, 66);
    long rate = in.ConsumeBool() ? pickRate(in) : in.ConsumeIntegralInRange<long>(-5, 2822410);
    checkStability(rate);
    const bool valid = channels >= 1 && channels <= 64 && rate >= 16 && rate <= 2822400;
    if (!valid) {
        const Snapshot before = snapshot(*slot.main);
        expectThrow<std::domain_error>(
            [&] { slot.main->changeParameters(ChannelCount(channels), SampleRate(rate)); },
            "Requested value not within allowed range", "changeParameters(out of range)");
        compareSnapshots(before, snapshot(*slot.main), true, true, "failed changeParameters changes nothing");
        return;
    }
    fitBudget(channels, rate, slot.model.mode, slot.model.windowMs);
    checkStability(rate);
    const bool expected = channels != slot.model.channels || rate != slot.model.rate;
    const bool changedMain = slot.main->changeParameters(ChannelCount(channels), SampleRate(rate));
    const bool changedShadow = slot.shadow->changeParameters(ChannelCount(channels), SampleRate(rate));
    CHECK(changedMain == expected && changedShadow == expected, "changeParameters result");
    if (expected) {
        if (channels != slot.model.channels) {
            slot.model.hadInterpolator = false;  // new peak arrays
            slot.model.peaksComparable = true;
            slot.model.roles = defaultRoles(channels);
        }
        slot.model.channels = channels;
        slot.model.rate = rate;
        slot.model.ringsClean = true;  // rings and filter states start again
        slot.model.restartFilters();
        slot.model.hadInterpolator = slot.model.hadInterpolator || slot.model.hasInterpolator();
    }
}

void setChannel(FuzzedDataProvider& in, Slot& slot) {
    const auto index = in.ConsumeBool() ? in.ConsumeIntegral<std::uint32_t>()
                                        : in.ConsumeIntegralInRange<std::uint32_t>(0, 65);
    const auto role = static_cast<Channel>(in.ConsumeIntegral<std::uint8_t>());
    if (index >= static_cast<std::uint32_t>(slot.model.channels)) {
        const Snapshot before = snapshot(*slot.main);
        expectThrow<std::out_of_range>([&] { slot.main->setChannel(index, role); }, "Invalid channel index",
                                       "setChannel(bad index)");
        expectThrow<std::out_of_range>([&] { slot.shadow->setChannel(index, role); }, "Invalid channel index",
                                       "setChannel(bad index)");
        compareSnapshots(before, snapshot(*slot.main), true, true, "failed setChannel changes nothing");
        return;
    }
    slot.main->setChannel(index, role);
    slot.shadow->setChannel(index, role);
    slot.model.roles[index] = role;
}

void setMaxHistory(FuzzedDataProvider& in, Slot& slot) {
    std::uint64_t ms = in.ConsumeBool() ? in.ConsumeIntegral<std::uint64_t>()
                                        : in.ConsumeIntegralInRange<std::uint64_t>(0, 10000);
    const bool a = slot.main->setMaxHistory(ms);
    const bool b = slot.shadow->setMaxHistory(ms);
    CHECK(a == b, "setMaxHistory main and shadow");
    if (phonalis::hasMode(slot.model.mode, Mode::Range)) {
        ms = std::max<std::uint64_t>(ms, 3000);
    } else if (phonalis::hasMode(slot.model.mode, Mode::Momentary)) {
        ms = std::max<std::uint64_t>(ms, 400);
    }
    if (slot.model.histogram()) {
        CHECK(!a, "setMaxHistory on a histogram meter answers false");
    } else {
        CHECK(a == (ms != slot.model.historyMs), "setMaxHistory result");
        slot.model.historyMs = ms;
    }
}

void setMaxWindow(FuzzedDataProvider& in, Slot& slot) {
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
        const std::uint64_t excess = in.ConsumeIntegral<std::uint64_t>();
        const std::uint64_t ms = excess > std::numeric_limits<std::uint64_t>::max() - maxWindowLimitMs - 1
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : maxWindowLimitMs + 1 + excess;
        const Snapshot before = snapshot(*slot.main);
        expectThrow<std::domain_error>([&] { slot.main->setMaxWindow(ms); }, "Requested window too large",
                                       "setMaxWindow(too large)");
        expectThrow<std::domain_error>([&] { slot.shadow->setMaxWindow(ms); }, "Requested window too large",
                                       "setMaxWindow(too large)");
        compareSnapshots(before, snapshot(*slot.main), true, true, "failed setMaxWindow changes nothing");
        return;
    }
    std::uint64_t ms = in.ConsumeIntegralInRange<std::uint64_t>(0, 12000);
    std::uint64_t adjusted = ms;
    if (phonalis::hasMode(slot.model.mode, Mode::Shortterm)) {
        adjusted = std::max<std::uint64_t>(ms, 3000);
    } else if (phonalis::hasMode(slot.model.mode, Mode::Momentary)) {
        adjusted = std::max<std::uint64_t>(ms, 400);
    }
    const std::uint64_t frames = ringFramesFor(static_cast<std::uint64_t>(slot.model.rate), adjusted, slot.model.mode);
    if (frames * static_cast<std::uint64_t>(slot.model.channels) > ringBudget) {
        return;
    }
    const bool expected = adjusted != slot.model.windowMs;
    const bool a = slot.main->setMaxWindow(ms);
    const bool b = slot.shadow->setMaxWindow(ms);
    CHECK(a == expected && b == expected, "setMaxWindow result");
    slot.model.windowMs = adjusted;
}

void query(FuzzedDataProvider& in, const Slot& slot) {
    const std::uint64_t ms = in.ConsumeBool() ? in.ConsumeIntegral<std::uint64_t>()
                                              : in.ConsumeIntegralInRange<std::uint64_t>(0, 13000);
    checkWindow(slot.model, *slot.main, ms);
    checkWindow(slot.model, *slot.shadow, ms);
}

// A list with a null or moved-from entry: each function names the first one.
void multiMeterRefused(const std::vector<const Meter*>& list, std::size_t bad, bool null) {
    const std::string entry =
        ": meter " + std::to_string(bad) + (null ? " of the list is null" : " of the list was moved from");
    static constexpr struct {
        const char* name;
        double (*function)(const std::vector<const Meter*>&);
    } functions[] = {{"loudnessGlobalMultiple", &Meter::loudnessGlobalMultiple},
                     {"loudnessRangeMultipleHist", &Meter::loudnessRangeMultipleHist},
                     {"loudnessRangeMultipleBlocks", &Meter::loudnessRangeMultipleBlocks}};
    for (const auto& f : functions) {
        const std::string message = f.name + entry;
        expectThrow<std::invalid_argument>([&] { (void)f.function(list); }, message.c_str(), f.name);
    }
}

void multiMeter(FuzzedDataProvider& in, std::array<Slot, 3>& slots) {
    std::vector<const Meter*> list;
    bool clean = true, allHistogram = true, allBlocks = true;
    std::optional<std::size_t> bad;  // the first null or moved-from entry
    bool badIsNull = false;
    const auto n = in.ConsumeIntegralInRange<std::size_t>(0, 6);
    for (std::size_t k = 0; k < n; ++k) {
        Slot& s = slots[in.ConsumeIntegralInRange<std::size_t>(0, 2)];
        if (!s.live()) {
            // A null entry, a moved-from meter, or nothing.
            const auto pick = in.ConsumeIntegralInRange<int>(0, 3);
            if (pick == 0 || (pick == 1 && s.main)) {
                if (!bad) {
                    bad = list.size();
                    badIsNull = pick == 0;
                }
                list.push_back(pick == 0 ? nullptr : &*s.main);
            }
            continue;
        }
        list.push_back(in.ConsumeBool() ? &*s.main : &*s.shadow);
        clean = clean && s.model.historyClean;
        allHistogram = allHistogram && s.model.histogram();
        allBlocks = allBlocks && !s.model.histogram();
    }
    if (bad) {
        multiMeterRefused(list, *bad, badIsNull);
        return;
    }
    const double global = Meter::loudnessGlobalMultiple(list);
    if (list.empty()) CHECK(global == -inf, "loudnessGlobalMultiple({})");
    if (clean) CHECK(finiteOrMinusInf(global), "loudnessGlobalMultiple", num(global));
    auto checkRange = [&](double r) {
        if (list.empty()) CHECK(r == 0.0, "range of an empty list");
        CHECK(!std::isnan(r) && r >= 0.0, "pooled loudness range >= 0 (any audio)", num(r));
        if (clean) CHECK(std::isfinite(r), "pooled loudness range finite", num(r));
    };
    if (allHistogram) {
        checkRange(Meter::loudnessRangeMultipleHist(list));
    } else {
        expectThrow<std::invalid_argument>([&] { (void)Meter::loudnessRangeMultipleHist(list); }, nullptr,
                                           "loudnessRangeMultipleHist(mixed)");
    }
    if (allBlocks) {
        checkRange(Meter::loudnessRangeMultipleBlocks(list));
    } else {
        expectThrow<std::invalid_argument>([&] { (void)Meter::loudnessRangeMultipleBlocks(list); }, nullptr,
                                           "loudnessRangeMultipleBlocks(mixed)");
    }
}

// Any call but assignment, reset and destruction on a moved-from meter throws
// std::logic_error and changes nothing; the parameters keep answering.
void movedFromCall(FuzzedDataProvider& in, const Slot& slot) {
    Meter& m = const_cast<Meter&>(*slot.main);
    CHECK(m.getChannels() == slot.model.channels && m.getSampleRate() == slot.model.rate &&
              m.getMode() == slot.model.mode,
          "a moved-from meter keeps its parameters");
    static const float sample = 0.5f;
    const float* plane = &sample;
    const FrameData one(std::in_place_index<0>, &sample);
    const FrameData planar(std::in_place_index<1>, &plane);
    const bool single = slot.model.channels == 1;
    const auto op = in.ConsumeIntegralInRange<int>(0, 25);
    expectThrow<std::logic_error>(
        [&] {
            switch (op) {
                case 0: (void)m.changeParameters(ChannelCount(2), SampleRate(48000)); break;
                case 1: m.setChannel(0, Channel::Left); break;
                case 2: (void)m.setMaxHistory(1000); break;
                case 3: (void)m.setMaxWindow(3000); break;
                case 4: m.addFrames(single ? one : planar, single ? 1 : 0); break;
                case 5: m.addFramesMT(single ? one : planar, single ? 1 : 0); break;
                case 6: m.addFrames(one, 0); break;
                case 7: (void)m.filterStatesFinite(); break;
                case 8: (void)m.loudnessMomentary(); break;
                case 9: (void)m.loudnessShortterm(); break;
                case 10: (void)m.loudnessWindow(0); break;
                case 11: (void)m.loudnessGlobal(); break;
                case 12: (void)m.relativeThreshold(); break;
                case 13: (void)m.loudnessGlobalUngated(); break;
                case 14: (void)m.loudnessGlobalMedian(); break;
                case 15: (void)m.loudnessGlobalMedianAfterGate(); break;
                case 16: (void)m.loudnessGlobalMedianUngated(); break;
                case 17: (void)m.loudnessRange(); break;
                case 18: (void)m.samplePeak(0); break;
                case 19: (void)m.lastSamplePeak(0); break;
                case 20: (void)m.truePeak(0); break;
                case 21: (void)m.lastTruePeak(0); break;
                case 22: (void)m.samplePeak(); break;
                case 23: (void)m.lastSamplePeak(); break;
                case 24: (void)m.truePeak(); break;
                default: (void)m.lastTruePeak(); break;
            }
        },
        "Meter: this meter was moved from; assign a meter to it or call reset()", "a call on a moved-from meter");
}

// Moves slot `from` into slot `to` (construction or assignment); the slot
// moved from keeps a meter that may only be reset, assigned to or destroyed.
void move(FuzzedDataProvider& in, std::array<Slot, 3>& slots) {
    Slot& from = slots[in.ConsumeIntegralInRange<std::size_t>(0, 2)];
    Slot& to = slots[in.ConsumeIntegralInRange<std::size_t>(0, 2)];
    if (!from.live()) return;
    if (&from == &to) {
        const Snapshot before = snapshot(*from.main);
        Meter* const alias = &*from.main;
        *from.main = std::move(*alias);
        compareSnapshots(before, snapshot(*from.main), true, true, "self move-assignment changes nothing");
        return;
    }
    const Snapshot before = snapshot(*from.main);
    if (to.main && in.ConsumeBool()) {
        *to.main = std::move(*from.main);
        *to.shadow = std::move(*from.shadow);
    } else {
        to.main.emplace(std::move(*from.main));
        to.shadow.emplace(std::move(*from.shadow));
    }
    to.model = from.model;
    to.movedFrom = false;
    from.movedFrom = true;
    compareSnapshots(before, snapshot(*to.main), true, true, "a moved meter measures on");
    checkSlot(to, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::array<Slot, 3> slots;
    std::uint64_t budget = workBudget;
    construct(in, slots[0]);
    checkSlot(slots[0], true);
    // Only the slot an operation works on can change (a move also changes the
    // slot it moves into, checked there), so only it is checked.
    for (int op = 0; op < maxOperations && in.remaining_bytes() > 0; ++op) {
        Slot& slot = slots[in.ConsumeIntegralInRange<std::size_t>(0, 2)];
        const auto kind = in.ConsumeIntegralInRange<unsigned>(0, 10);
        // After a change of parameters or window the refusals change too.
        const bool full = kind == 0 || kind == 3 || kind == 6 || !slot.main;
        if (kind == 0 || !slot.main) {
            construct(in, slot);
        } else if (kind == 2) {
            // Also on a moved-from meter, which gets a new record.
            reset(slot);
        } else if (slot.movedFrom) {
            movedFromCall(in, slot);
        } else {
            switch (kind) {
                case 1: case 9: case 10: addFrames(in, slot, budget); break;
                case 3: changeParameters(in, slot); break;
                case 4: setChannel(in, slot); break;
                case 5: setMaxHistory(in, slot); break;
                case 6: setMaxWindow(in, slot); break;
                case 7: query(in, slot); break;
                case 8:
                    if (in.ConsumeBool()) multiMeter(in, slots); else move(in, slots);
                    break;
                default: break;
            }
        }
        // Ingestion is checked at once (main and shadow were fed apart), a
        // new meter, rate or window fully. Queries and the multi-meter
        // functions change nothing; a move checks the slot it moved into;
        // after a reset, a role or a history limit the next ingestion and
        // the end of the input check, and the refused calls check themselves.
        const bool ingestion = kind == 1 || kind == 9 || kind == 10;
        if (full || ingestion) checkSlot(slot, full);
    }
    for (const Slot& s : slots) checkSlot(s, true);
    return 0;
}
