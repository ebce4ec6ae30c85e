// libFuzzer target for phonalis::detail::Meter.
//
// The input is decoded into a sequence of operations on one to three meter
// slots: construction (any mode byte, 1..64 channels, 16..2822400 Hz biased to
// 16, 17, 44105, 48000, 96000, 192000), addFrames/addFramesMT in all eight
// layouts with any split and any sample values (NaN, infinities, subnormals,
// huge doubles, integer extremes, raw input bytes, null pointers for empty
// calls), every reconfiguration call including its error paths, every query,
// moves, and the multi-meter functions. Each slot holds two meters built and
// reconfigured alike: `main` gets every batch of frames in two calls (each on
// the calling thread or on the pool), `shadow` the same frames in one call;
// each call runs on a signal path (scalar, SSE2, AVX2) of the input's
// choosing. After every operation the checks below run on the slot it
// touched; a violation aborts, so libFuzzer keeps the input.
//
// Build and run (from the repository root; CI runs about two minutes):
//   cmake -S tests/fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14
//   cmake --build build-fuzz -j4
//   rm -rf /tmp/phonalis-corpus && cp -r tests/fuzz/corpus /tmp/phonalis-corpus
//   build-fuzz/meter_fuzz -max_total_time=120 -timeout=60 /tmp/phonalis-corpus
// To run longer, raise -max_total_time (or leave it out and stop with ^C) and
// add -jobs=N -workers=N for N processes; new inputs collect in the scratch
// corpus, crashes as crash-* in the working directory. Replay one input with
// build-fuzz/meter_fuzz FILE. A finding, once fixed, stays as a regression
// case: minimize it (-minimize_crash=1 -runs=10000 FILE) and copy it into
// tests/fuzz/corpus/ under a name that says what it caught.
// Configuring with -DCMAKE_CXX_FLAGS=-DPHONALIS_FUZZ_NO_NULL_SOURCES keeps
// null pointers out of empty calls, for hunting other faults while a finding
// about them is open.
//
// Checked after every step, for both meters of the slot:
//   - no sanitizer report; ingestion leaves the caller's MXCSR unchanged;
//   - truePeak(c) >= samplePeak(c), lastTruePeak(c) >= lastSamplePeak(c),
//     samplePeak(c) >= lastSamplePeak(c); peaks >= 0, never NaN; the
//     all-channel peaks are the maxima; without Mode::SamplePeak the sample
//     peaks are 0; without an interpolator the latest true peak is the latest
//     sample peak, and the since-reset one too unless an interpolator existed
//     before a change of rate (the true peaks are kept then);
//   - the buffer queries throw std::domain_error with its message exactly
//     when their window is longer than the rings (the ring length follows
//     the sizing in src/meter/impl.cpp); loudnessWindow of 0 frames is NaN;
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
//     gives -inf and 0, and a range function given a meter of the other
//     calculator kind throws std::invalid_argument;
//   - main and shadow agree to the last bit (any NaN equals any NaN) on every
//     loudness value and, unless subnormal samples went through addFramesMT
//     (whose sample-peak task does not flush them), on every since-reset peak;
//   - an operation that must fail throws the documented exception with the
//     documented message, and every query answers exactly as before;
//   - the reconfiguration calls return what their documentation says.
//
// Audio that is not clean may drive the buffer and integrated queries to NaN
// or +inf: squares of huge doubles overflow to +inf, and the bilinear K-filter
// is unstable at most rates below 3364 Hz (the shelf lies above Nyquist), so
// any sound there grows to +inf and then NaN. Such meters are held only to
// crash-freedom, the peak relations, the range bound and main/shadow equality.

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

// The library may run its sample kernels on several paths (scalar, SSE2,
// AVX2) that must give the same bits; main and shadow are fed on paths of
// the input's choosing.
#if __has_include("signal/signal_path.hpp")
#include "signal/signal_path.hpp"
#define PHONALIS_FUZZ_SIGNAL_PATHS 1
#endif

namespace {

using phonalis::Channel;
using phonalis::ChannelCount;
using phonalis::FrameData;
using phonalis::Mode;
using phonalis::SampleRate;
using phonalis::detail::Meter;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t maxWindowLimitMs = 6535836193916;
// Doubles of ring per meter, and samples fed per input: keeps an iteration to
// a few milliseconds.
// 160000 frames hold 3 s of one channel at 48 kHz; most meters are built
// within the smaller budget, since every query reads the rings.
constexpr std::uint64_t ringBudget = 160000;
constexpr std::uint64_t smallRingBudget = 24000;
constexpr std::uint64_t sampleBudget = std::uint64_t{1} << 17;
constexpr std::uint64_t maxSamplesPerBatch = std::uint64_t{1} << 15;
constexpr int maxOperations = 48;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "meter_fuzz: invariant violated: %s %s\n", what, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

void check(bool ok, const char* what, const std::string& detail = {}) {
    if (!ok) fail(what, detail);
}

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

    void fresh() {
        windowMs = defaultWindow(mode);
        historyMs = std::numeric_limits<std::uint64_t>::max();
        ringsClean = historyClean = peaksComparable = true;
        hadInterpolator = hasInterpolator();
    }
    std::uint64_t s100() const { return (static_cast<std::uint64_t>(rate) + 5) / 10; }
    std::uint64_t ringFrames() const { return ringFramesFor(static_cast<std::uint64_t>(rate), windowMs, mode); }
    bool histogram() const { return phonalis::hasMode(mode, Mode::Histogram); }
    bool hasInterpolator() const { return phonalis::hasMode(mode, Mode::TruePeak) && rate < 192000; }
};

struct Slot {
    std::optional<Meter> main;
    std::optional<Meter> shadow;
    Model model;
    bool movedFrom = false;
    bool live() const { return main.has_value() && !movedFrom; }
};

// --- Everything the queries answer, for "nothing changed" and main/shadow.

struct Snapshot {
    std::vector<double> loudness;    // NaN-boxed "threw" marker is kept apart in `threw`
    std::vector<bool> threw;
    std::vector<double> peaks;       // since-reset peaks
    std::vector<double> lastPeaks;   // latest-call peaks
    int channels = 0;
    long rate = 0;
    unsigned mode = 0;
};

template <typename Q>
void record(Snapshot& s, Q&& query) {
    try {
        s.loudness.push_back(query());
        s.threw.push_back(false);
    } catch (const std::domain_error& e) {
        check(std::strcmp(e.what(), "Requested window larger than currently configured max window") == 0,
              "buffer query message", e.what());
        s.loudness.push_back(0.0);
        s.threw.push_back(true);
    }
}

Snapshot snapshot(const Meter& m) {
    Snapshot s;
    s.channels = m.getChannels();
    s.rate = m.getSampleRate();
    s.mode = static_cast<unsigned>(m.getMode());
    record(s, [&] { return m.loudnessMomentary(); });
    record(s, [&] { return m.loudnessShortterm(); });
    record(s, [&] { return m.loudnessWindow(100); });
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
    return s;
}

void compareSnapshots(const Snapshot& a, const Snapshot& b, bool withPeaks, bool withLastPeaks, const char* what) {
    check(a.channels == b.channels && a.rate == b.rate && a.mode == b.mode, what);
    for (std::size_t i = 0; i < a.loudness.size(); ++i) {
        if (a.threw[i] != b.threw[i] || !sameBits(a.loudness[i], b.loudness[i])) {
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

void checkBufferQuery(const Model& model, std::uint64_t frames, bool overflow, double (*query)(const Meter&, std::uint64_t),
                      const Meter& m, std::uint64_t arg, const char* what) {
    const bool tooLong = overflow || frames > model.ringFrames();
    double v = 0.0;
    try {
        v = query(m, arg);
    } catch (const std::domain_error& e) {
        check(tooLong, what, std::string("unexpected throw: ") + e.what());
        check(std::strcmp(e.what(), "Requested window larger than currently configured max window") == 0, what);
        return;
    }
    check(!tooLong, what, "window longer than the rings was accepted");
    if (frames == 0) {
        check(std::isnan(v), what, "a window of 0 frames must be NaN");
    } else if (model.ringsClean) {
        check(finiteOrMinusInf(v), what, num(v));
    }
}

// The same checks on an answer already taken into a snapshot.
void checkBufferResult(const Model& model, std::uint64_t frames, bool overflow, const Snapshot& snap, std::size_t i,
                       const char* what) {
    const bool tooLong = overflow || frames > model.ringFrames();
    check(snap.threw[i] == tooLong, what, tooLong ? "window longer than the rings was accepted" : "unexpected throw");
    if (tooLong) return;
    const double v = snap.loudness[i];
    if (frames == 0) {
        check(std::isnan(v), what, "a window of 0 frames must be NaN");
    } else if (model.ringsClean) {
        check(finiteOrMinusInf(v), what, num(v));
    }
}

void checkWindow(const Model& model, const Meter& m, std::uint64_t ms) {
    const auto rate = static_cast<std::uint64_t>(model.rate);
    const bool overflow = ms != 0 && rate > std::numeric_limits<std::uint64_t>::max() / ms;
    const std::uint64_t frames = overflow ? 0 : ms * rate / 1000;
    checkBufferQuery(model, frames, overflow, [](const Meter& mm, std::uint64_t a) { return mm.loudnessWindow(a); }, m,
                     ms, "loudnessWindow");
}

// Checks one meter against its model and returns what it answered.
Snapshot checkMeter(const Model& model, const Meter& m) {
    check(m.getChannels() == model.channels && m.getSampleRate() == model.rate && m.getMode() == model.mode,
          "meter parameters");
    const Snapshot snap = snapshot(m);
    const auto channels = static_cast<unsigned>(model.channels);

    // Peaks: snapshot order is samplePeak(c), truePeak(c) / lastSamplePeak(c), lastTruePeak(c), then the
    // all-channel values.
    double maxSample = 0.0, maxTrue = 0.0, maxLastSample = 0.0;
    for (unsigned c = 0; c < channels; ++c) {
        const double sp = snap.peaks[2 * c], tp = snap.peaks[2 * c + 1];
        const double lsp = snap.lastPeaks[2 * c], ltp = snap.lastPeaks[2 * c + 1];
        check(!std::isnan(sp) && !std::isnan(tp) && !std::isnan(lsp) && !std::isnan(ltp), "peak NaN");
        check(sp >= 0.0 && lsp >= 0.0, "negative peak");
        check(tp >= sp, "truePeak(c) >= samplePeak(c)", num(tp) + " < " + num(sp));
        check(ltp >= lsp, "lastTruePeak(c) >= lastSamplePeak(c)", num(ltp) + " < " + num(lsp));
        check(sp >= lsp, "samplePeak(c) >= lastSamplePeak(c)");
        if (!phonalis::hasMode(model.mode, Mode::SamplePeak)) {
            check(sp == 0.0 && lsp == 0.0, "sample peaks without Mode::SamplePeak");
        }
        if (!model.hasInterpolator()) {
            check(sameBits(ltp, lsp), "latest true peak without interpolator");
            if (!model.hadInterpolator) check(sameBits(tp, sp), "true peak without interpolator");
        }
        maxSample = std::max(maxSample, sp);
        maxTrue = std::max(maxTrue, tp);
        maxLastSample = std::max(maxLastSample, lsp);
    }
    const std::size_t all = 2 * channels;
    check(sameBits(snap.peaks[all], maxSample), "samplePeak() is the maximum");
    check(sameBits(snap.peaks[all + 1], maxTrue), "truePeak() is the maximum");
    check(sameBits(snap.lastPeaks[all], maxLastSample), "lastSamplePeak() is the maximum");
    check(snap.lastPeaks[all + 1] >= snap.lastPeaks[all], "lastTruePeak() >= lastSamplePeak()");
    expectThrow<std::out_of_range>([&] { (void)m.samplePeak(channels); }, "Invalid channel index", "samplePeak(bad)");
    expectThrow<std::out_of_range>([&] { (void)m.truePeak(channels); }, "Invalid channel index", "truePeak(bad)");
    expectThrow<std::out_of_range>([&] { (void)m.lastSamplePeak(channels + 7); }, "Invalid channel index",
                                   "lastSamplePeak(bad)");
    expectThrow<std::out_of_range>([&] { (void)m.lastTruePeak(~0u); }, "Invalid channel index",
                                   "lastTruePeak(bad)");

    // Buffer queries: momentary, short-term, a 100 ms window, then windows of
    // 0 ms, the kept window and 1 ms more.
    const std::uint64_t s100 = model.s100();
    checkBufferResult(model, 4 * s100, false, snap, 0, "loudnessMomentary");
    checkBufferResult(model, 30 * s100, false, snap, 1, "loudnessShortterm");
    checkBufferResult(model, static_cast<std::uint64_t>(model.rate) * 100 / 1000, false, snap, 2, "loudnessWindow(100)");
    checkWindow(model, m, 0);
    checkWindow(model, m, model.windowMs + 1);

    // Integrated queries.
    const double global = snap.loudness[3];
    const double threshold = snap.loudness[4];
    const double ungated = snap.loudness[5];
    const double median = snap.loudness[6];
    const double medianGated = snap.loudness[7];
    const double medianUngated = snap.loudness[8];
    const double range = snap.loudness[9];
    for (std::size_t i = 3; i < 10; ++i) check(!snap.threw[i], "an integrated query threw");
    if (!phonalis::hasMode(model.mode, Mode::Global)) {
        check(global == -inf && ungated == -inf && median == -inf && medianGated == -inf &&
                       medianUngated == -inf && threshold == -70.0,
                   "integrated queries without Mode::Global");
    }
    if (!phonalis::hasMode(model.mode, Mode::Range)) {
        check(range == 0.0, "loudnessRange without Mode::Range", num(range));
    }
    if (model.historyClean) {
        check(finiteOrMinusInf(global), "loudnessGlobal", num(global));
        check(std::isfinite(threshold), "relativeThreshold", num(threshold));
        check(finiteOrMinusInf(ungated), "loudnessGlobalUngated", num(ungated));
        check(finiteOrMinusInf(median), "loudnessGlobalMedian", num(median));
        check(finiteOrMinusInf(medianGated), "loudnessGlobalMedianAfterGate", num(medianGated));
        check(finiteOrMinusInf(medianUngated), "loudnessGlobalMedianUngated", num(medianUngated));
        check(std::isfinite(range) && range >= 0.0, "loudnessRange() >= 0", num(range));
        if (global != -inf) {
            check(global >= threshold - 1e-9, "loudnessGlobal >= relativeThreshold",
                       num(global) + " < " + num(threshold));
            check(ungated != -inf && medianUngated != -inf, "blocks stored but no ungated result");
        }
    }
    // Whatever the audio: +inf block energies (overflowed squares) may make
    // the range +inf, never NaN or negative.
    check(!std::isnan(range) && range >= 0.0, "loudnessRange() >= 0 (any audio)", num(range));

    // The one-meter aggregates are the meter's own results.
    const std::vector<const Meter*> one{&m};
    check(sameBits(Meter::loudnessGlobalMultiple(one), global), "loudnessGlobalMultiple({m})");
    check(sameBits(Meter::loudnessGlobalMultiple({&m, &m}), global), "loudnessGlobalMultiple({m, m})");
    if (model.histogram()) {
        check(sameBits(Meter::loudnessRangeMultipleHist(one), range), "loudnessRangeMultipleHist({m})");
        expectThrow<std::invalid_argument>([&] { (void)Meter::loudnessRangeMultipleBlocks(one); }, nullptr,
                                           "loudnessRangeMultipleBlocks({histogram meter})");
    } else {
        check(sameBits(Meter::loudnessRangeMultipleBlocks(one), range), "loudnessRangeMultipleBlocks({m})");
        expectThrow<std::invalid_argument>([&] { (void)Meter::loudnessRangeMultipleHist(one); }, nullptr,
                                           "loudnessRangeMultipleHist({block-list meter})");
    }
    return snap;
}

void checkSlot(const Slot& slot) {
    if (!slot.live()) return;
    compareSnapshots(checkMeter(slot.model, *slot.main), checkMeter(slot.model, *slot.shadow),
                     slot.model.peaksComparable, false, "split calls equal one call");
}

// --- Decoding.

long pickRate(FuzzedDataProvider& in) {
    static constexpr long interesting[] = {16, 17, 44105, 48000, 96000, 192000, 1000, 44100};
    const auto pick = in.ConsumeIntegralInRange<unsigned>(0, 15);
    if (pick < std::size(interesting)) return interesting[pick];
    if (pick < 11) return in.ConsumeIntegralInRange<long>(16, 4000);
    if (pick < 13) return in.ConsumeIntegralInRange<long>(4000, 200000);
    return in.ConsumeIntegralInRange<long>(16, 2822400);
}

// Channel count and rate brought within the ring budget for this mode and window.
void fitBudget(int& channels, long& rate, Mode mode, std::uint64_t windowMs, std::uint64_t budget = ringBudget) {
    std::uint64_t frames = ringFramesFor(static_cast<std::uint64_t>(rate), windowMs, mode);
    if (frames > budget) {
        rate = 48000;
        frames = ringFramesFor(48000, windowMs, mode);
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
              in.ConsumeIntegralInRange<int>(0, 7) == 0 ? ringBudget : smallRingBudget);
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

template <typename T>
void note(Batch& b, T x) {
    if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(x) || std::fabs(static_cast<double>(x)) > 1e100) b.clean = false;
        if (std::fpclassify(x) == FP_SUBNORMAL) b.subnormal = true;
    }
    if (x != 0) b.silent = false;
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
    std::uint32_t lcg = in.ConsumeIntegral<std::uint32_t>() | 1u;
    for (std::size_t k = 0; k < n; ++k) {
        double x = 0.0;
        switch (kind) {
            case 0: x = 0.0; break;
            case 1: x = amplitude * std::sin(step * static_cast<double>(k / b.channels)); break;
            case 2:
                lcg = lcg * 1664525u + 1013904223u;
                x = amplitude * (static_cast<double>(lcg >> 8) / 8388608.0 - 1.0);
                break;
            case 3: x = (k / b.channels) % 2 == 0 ? amplitude : -amplitude; break;
            default: x = amplitude; break;
        }
        v[k] = toSample<T>(x);
    }
    // Raw bytes from the input, then a few special values.
    if (in.ConsumeBool()) {
        const std::size_t count = std::min<std::size_t>(n, in.ConsumeIntegralInRange<std::size_t>(0, 64));
        for (std::size_t k = 0; k < count; ++k) {
            std::array<std::uint8_t, sizeof(T)> bytes{};
            for (auto& byte : bytes) byte = in.ConsumeIntegral<std::uint8_t>();
            std::memcpy(&v[in.ConsumeIntegralInRange<std::size_t>(0, n - 1)], bytes.data(), sizeof(T));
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
        v[in.ConsumeIntegralInRange<std::size_t>(0, n - 1)] = x;
    }
    for (const T x : v) note(b, x);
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
    const std::uint64_t cap = std::min(budget, maxSamplesPerBatch) / b.channels;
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
    budget -= b.frames * b.channels;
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
    check(_mm_getcsr() == csr, "ingestion restores the caller's MXCSR");
}

void addFrames(FuzzedDataProvider& in, Slot& slot, std::uint64_t& budget) {
    Batch b = makeBatch(in, slot.model, budget);
    const auto split = in.ConsumeIntegralInRange<std::uint64_t>(0, b.frames);
    const bool firstThreaded = in.ConsumeIntegralInRange<int>(0, 3) == 0;
    const bool secondThreaded = in.ConsumeIntegralInRange<int>(0, 3) == 0;
    const bool shadowThreaded = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    const auto paths = in.ConsumeIntegral<std::uint8_t>();
    PlanarPointers p1, p2, p3;
    feed(*slot.main, frameDataAt(b, 0, split, p1), split, firstThreaded, paths);
    feed(*slot.main, frameDataAt(b, split, b.frames - split, p2), b.frames - split, secondThreaded, paths / 3u);
    feed(*slot.shadow, frameDataAt(b, 0, b.frames, p3), b.frames, shadowThreaded, paths / 9u);

    // The latest-call peaks of the second call must equal those of a call of
    // just those frames; checked through the model-free relations above.
    const bool stable = filterStable(slot.model.rate);
    if (!b.clean || (!b.silent && !stable)) {
        if (phonalis::hasMode(slot.model.mode, Mode::Momentary)) {
            slot.model.ringsClean = false;
            slot.model.historyClean = false;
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
    const bool expected = channels != slot.model.channels || rate != slot.model.rate;
    const bool changedMain = slot.main->changeParameters(ChannelCount(channels), SampleRate(rate));
    const bool changedShadow = slot.shadow->changeParameters(ChannelCount(channels), SampleRate(rate));
    check(changedMain == expected && changedShadow == expected, "changeParameters result");
    if (expected) {
        if (channels != slot.model.channels) {
            slot.model.hadInterpolator = false;  // new peak arrays
            slot.model.peaksComparable = true;
        }
        slot.model.channels = channels;
        slot.model.rate = rate;
        slot.model.ringsClean = true;  // rings and filter states start again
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
}

void setMaxHistory(FuzzedDataProvider& in, Slot& slot) {
    std::uint64_t ms = in.ConsumeBool() ? in.ConsumeIntegral<std::uint64_t>()
                                        : in.ConsumeIntegralInRange<std::uint64_t>(0, 10000);
    const bool a = slot.main->setMaxHistory(ms);
    const bool b = slot.shadow->setMaxHistory(ms);
    check(a == b, "setMaxHistory main and shadow");
    if (phonalis::hasMode(slot.model.mode, Mode::Range)) {
        ms = std::max<std::uint64_t>(ms, 3000);
    } else if (phonalis::hasMode(slot.model.mode, Mode::Momentary)) {
        ms = std::max<std::uint64_t>(ms, 400);
    }
    if (slot.model.histogram()) {
        check(!a, "setMaxHistory on a histogram meter answers false");
    } else {
        check(a == (ms != slot.model.historyMs), "setMaxHistory result");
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
    check(a == expected && b == expected, "setMaxWindow result");
    slot.model.windowMs = adjusted;
}

void query(FuzzedDataProvider& in, const Slot& slot) {
    const std::uint64_t ms = in.ConsumeBool() ? in.ConsumeIntegral<std::uint64_t>()
                                              : in.ConsumeIntegralInRange<std::uint64_t>(0, 13000);
    checkWindow(slot.model, *slot.main, ms);
    checkWindow(slot.model, *slot.shadow, ms);
}

void multiMeter(FuzzedDataProvider& in, std::array<Slot, 3>& slots) {
    std::vector<const Meter*> list;
    bool clean = true, allHistogram = true, allBlocks = true;
    const auto n = in.ConsumeIntegralInRange<std::size_t>(0, 6);
    for (std::size_t k = 0; k < n; ++k) {
        Slot& s = slots[in.ConsumeIntegralInRange<std::size_t>(0, 2)];
        if (!s.live()) continue;
        list.push_back(in.ConsumeBool() ? &*s.main : &*s.shadow);
        clean = clean && s.model.historyClean;
        allHistogram = allHistogram && s.model.histogram();
        allBlocks = allBlocks && !s.model.histogram();
    }
    const double global = Meter::loudnessGlobalMultiple(list);
    if (list.empty()) check(global == -inf, "loudnessGlobalMultiple({})");
    if (clean) check(finiteOrMinusInf(global), "loudnessGlobalMultiple", num(global));
    auto checkRange = [&](double r) {
        if (list.empty()) check(r == 0.0, "range of an empty list");
        check(!std::isnan(r) && r >= 0.0, "pooled loudness range >= 0 (any audio)", num(r));
        if (clean) check(std::isfinite(r), "pooled loudness range finite", num(r));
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
    checkSlot(to);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::array<Slot, 3> slots;
    std::uint64_t budget = sampleBudget;
    construct(in, slots[0]);
    checkSlot(slots[0]);
    // Only the slot an operation works on can change (a move also changes the
    // slot it moves into, checked below), so only it is checked.
    for (int op = 0; op < maxOperations && in.remaining_bytes() > 0; ++op) {
        Slot& slot = slots[in.ConsumeIntegralInRange<std::size_t>(0, 2)];
        const auto kind = in.ConsumeIntegralInRange<unsigned>(0, 10);
        if (kind == 0 || !slot.main) {
            construct(in, slot);
        } else if (kind == 2 || slot.movedFrom) {
            // A moved-from meter may be reset (which gives it a new record).
            reset(slot);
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
        checkSlot(slot);
    }
    for (const Slot& s : slots) checkSlot(s);
    return 0;
}
