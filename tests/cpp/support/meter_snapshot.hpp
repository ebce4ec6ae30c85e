#pragma once

// The one snapshot of a meter the tests compare: everything it reports through
// its queries and everything in its record, as named bit patterns. Two meters
// agree when every entry is equal: NaN against the same NaN compares equal,
// 0.0 against -0.0 does not.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "phonalis/block_list_calculator.hpp"
#include "phonalis/histogram_calculator.hpp"
#include "support/internals.hpp"

namespace phonalis::test {

template <typename T>
bool sameBytes(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

inline bool sameBytes(const std::deque<double>& a, const std::deque<double>& b) {
    return sameBytes(std::vector<double>(a.begin(), a.end()), std::vector<double>(b.begin(), b.end()));
}

// Entries a comparison may leave out.
enum Leave : unsigned {
    LeaveNothing = 0,
    LeaveLastCall = 1,     // the peaks of the latest call only
    LeaveSamplePeaks = 2,  // everything that depends on the sample peaks
};

struct Entry {
    std::string name;
    std::string value;  // printable bits, an exception's message, or an array's raw bytes
    bool raw = false;
    unsigned kinds = LeaveNothing;  // the Leave bits this entry falls under
    bool operator==(const Entry&) const = default;
};
using Snapshot = std::vector<Entry>;

inline std::string bits(double v) { return std::to_string(std::bit_cast<std::uint64_t>(v)); }
inline std::string bits(float v) { return std::to_string(std::bit_cast<std::uint32_t>(v)); }

inline void recordQuery(Snapshot& s, std::string name, const std::function<double()>& query,
                        unsigned kinds = LeaveNothing) {
    std::string value;
    try {
        value = bits(query());
    } catch (const std::exception& e) {
        value = std::string("throws ") + e.what();
    }
    s.push_back({std::move(name), std::move(value), false, kinds});
}

// An array as its raw bytes, so that equal entries mean equal bits.
template <typename T>
void recordAll(Snapshot& s, const std::string& name, const T& values, unsigned kinds = LeaveNothing) {
    std::string raw;
    for (const auto& v : values) {
        raw.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    s.push_back({name, std::move(raw), true, kinds});
}

// The record: rings, positions, filter and interpolator states, peaks and
// the calculator's contents.
inline Snapshot recordSnapshot(const detail::Impl& r) {
    Snapshot s;
    s.push_back({"audioDataIndex", std::to_string(r.audioDataIndex)});
    s.push_back({"subBlockIndex", std::to_string(r.subBlockIndex)});
    s.push_back({"framesToNextBlock", std::to_string(r.framesToNextBlock)});
    recordAll(s, "subBlockEnergies", r.subBlockEnergies);
    for (std::size_t c = 0; c < r.audioData.size(); ++c) {
        recordAll(s, "audioData " + std::to_string(c), r.audioData[c]);
    }
    for (std::size_t c = 0; c < r.kFilter.state.size(); ++c) {
        recordAll(s, "kFilter.state " + std::to_string(c), r.kFilter.state[c]);
    }
    recordAll(s, "samplePeaks", r.samplePeaks, LeaveSamplePeaks);
    recordAll(s, "lastSamplePeaks", r.lastSamplePeaks, LeaveSamplePeaks | LeaveLastCall);
    // The true-peak step may leave out what stays within the sample peaks (or,
    // between a programme's pieces, the running peaks), so its peaks are
    // recorded as the meter reports them: with the sample peaks they are
    // compared with.
    std::vector<double> truePeaks(r.truePeaks.size());
    for (std::size_t c = 0; c < truePeaks.size(); ++c) {
        truePeaks[c] = std::max(r.samplePeaks[c], r.truePeaks[c]);
    }
    recordAll(s, "truePeaks with samplePeaks", truePeaks, LeaveSamplePeaks);
    s.push_back({"interpolator", r.interpolator ? "yes" : "no"});
    if (r.interpolator) {
        for (std::size_t c = 0; c < r.interpolator->channelStates.size(); ++c) {
            const auto& cs = r.interpolator->channelStates[c];
            const std::string n = " " + std::to_string(c);
            recordAll(s, "interpolator.history" + n, cs.history);
            s.push_back({"interpolator.writeIndex" + n, std::to_string(cs.writeIndex)});
            const double last = std::max(r.lastSamplePeaks[c], static_cast<double>(cs.lastPeak));
            s.push_back({"interpolator.lastPeak with lastSamplePeaks" + n, bits(last), false,
                         LeaveLastCall | LeaveSamplePeaks});
        }
    }
    if (const auto* h = dynamic_cast<const HistogramCalculator*>(r.calculator.get())) {
        s.push_back({"calculator", "histogram"});
        recordAll(s, "blockHistogram", h->blockHistogram());
        recordAll(s, "shortTermHistogram", h->shortTermHistogram());
    } else if (const auto* l = dynamic_cast<const BlockListCalculator*>(r.calculator.get())) {
        s.push_back({"calculator", "block list"});
        recordAll(s, "blocks", l->blocks());
        recordAll(s, "shortTermBlocks", l->shortTermBlocks());
    } else {
        s.push_back({"calculator", "other"});
    }
    return s;
}

// Every query's answer, then the record.
inline Snapshot snapshot(const detail::Meter& m) {
    Snapshot s;
    recordQuery(s, "loudnessMomentary", [&] { return m.loudnessMomentary(); });
    recordQuery(s, "loudnessShortterm", [&] { return m.loudnessShortterm(); });
    for (std::uint64_t ms : {100, 400, 1000, 3000}) {
        recordQuery(s, "loudnessWindow " + std::to_string(ms), [&] { return m.loudnessWindow(ms); });
    }
    recordQuery(s, "loudnessGlobal", [&] { return m.loudnessGlobal(); });
    recordQuery(s, "relativeThreshold", [&] { return m.relativeThreshold(); });
    recordQuery(s, "loudnessGlobalUngated", [&] { return m.loudnessGlobalUngated(); });
    recordQuery(s, "loudnessGlobalMedian", [&] { return m.loudnessGlobalMedian(); });
    recordQuery(s, "loudnessGlobalMedianAfterGate", [&] { return m.loudnessGlobalMedianAfterGate(); });
    recordQuery(s, "loudnessGlobalMedianUngated", [&] { return m.loudnessGlobalMedianUngated(); });
    recordQuery(s, "loudnessRange", [&] { return m.loudnessRange(); });
    const unsigned peaks = LeaveSamplePeaks;
    const unsigned lastPeaks = LeaveSamplePeaks | LeaveLastCall;
    recordQuery(s, "samplePeak", [&] { return m.samplePeak(); }, peaks);
    recordQuery(s, "lastSamplePeak", [&] { return m.lastSamplePeak(); }, lastPeaks);
    recordQuery(s, "truePeak", [&] { return m.truePeak(); }, peaks);
    recordQuery(s, "lastTruePeak", [&] { return m.lastTruePeak(); }, lastPeaks);
    for (int c = 0; c < m.getChannels(); ++c) {
        const auto ch = static_cast<unsigned>(c);
        const std::string n = " " + std::to_string(c);
        recordQuery(s, "samplePeak" + n, [&] { return m.samplePeak(ch); }, peaks);
        recordQuery(s, "lastSamplePeak" + n, [&] { return m.lastSamplePeak(ch); }, lastPeaks);
        recordQuery(s, "truePeak" + n, [&] { return m.truePeak(ch); }, peaks);
        recordQuery(s, "lastTruePeak" + n, [&] { return m.lastTruePeak(ch); }, lastPeaks);
    }
    const Snapshot r = recordSnapshot(detail::MeterInternals::impl(m));
    s.insert(s.end(), r.begin(), r.end());
    return s;
}

// The first entry in which two snapshots differ, leaving out `leave`.
inline testing::AssertionResult sameSnapshot(const Snapshot& a, const Snapshot& b, unsigned leave = LeaveNothing) {
    if (a.size() != b.size()) {
        return testing::AssertionFailure() << "snapshots of " << a.size() << " and " << b.size() << " entries";
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if ((a[i].kinds & leave) != 0 || a[i] == b[i]) {
            continue;
        }
        const std::string& x = a[i].value;
        const std::string& y = b[i].value;
        if (!a[i].raw || a[i].name != b[i].name) {
            return testing::AssertionFailure() << a[i].name << ": the first gives " << x << ", the second "
                                               << b[i].name << " " << y;
        }
        std::size_t at = 0;
        while (at < x.size() && at < y.size() && x[at] == y[at]) {
            ++at;
        }
        return testing::AssertionFailure() << a[i].name << ": arrays of " << x.size() << " and " << y.size()
                                           << " bytes differ from byte " << at;
    }
    return testing::AssertionSuccess();
}

// Two meters alike in every query and every piece of their records.
inline testing::AssertionResult sameState(const detail::Meter& a, const detail::Meter& b,
                                          unsigned leave = LeaveNothing) {
    return sameSnapshot(snapshot(a), snapshot(b), leave);
}

// Two records alike in everything but the last-call peaks, which only
// describe the latest call.
inline void expectSameMeasurement(const detail::Impl& a, const detail::Impl& b) {
    EXPECT_TRUE(sameSnapshot(recordSnapshot(a), recordSnapshot(b), LeaveLastCall));
}

}  // namespace phonalis::test
