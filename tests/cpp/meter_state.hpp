/*
 * Lets a test prove that two meters fed in different ways ended up in the same state.
 * expectSameMeasurement goes through both Impl records and passes floating-point buffers to
 * sameBytes, while counters and histograms are compared with EXPECT_EQ.
 */
#pragma once

// Compares the complete measurement state of two meters, bit for bit.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "meter/impl.hpp"
#include "phonalis/block_list_calculator.hpp"
#include "phonalis/histogram_calculator.hpp"

namespace phonalis::test {

// memcmp is stricter than ==: it tells 0.0 from -0.0 and accepts NaNs with equal bits. The empty
// case is settled first because data() may then be null.
template <typename T>
bool sameBytes(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// A deque is not contiguous, so its elements are copied into vectors first.
inline bool sameBytes(const std::deque<double>& a, const std::deque<double>& b) {
    return sameBytes(std::vector<double>(a.begin(), a.end()), std::vector<double>(b.begin(), b.end()));
}

// Everything but the last-call peaks, which only describe the latest call.
inline void expectSameMeasurement(const detail::Impl& a, const detail::Impl& b) {
    // ASSERT leaves the function at once; the loop below indexes both meters by the size of a.
    ASSERT_EQ(a.audioData.size(), b.audioData.size());
    for (std::size_t c = 0; c < a.audioData.size(); ++c) {
        EXPECT_TRUE(sameBytes(a.audioData[c], b.audioData[c])) << "ring " << c;
    }
    EXPECT_EQ(a.audioDataIndex, b.audioDataIndex);
    EXPECT_EQ(a.subBlockIndex, b.subBlockIndex);
    EXPECT_EQ(a.framesToNextBlock, b.framesToNextBlock);
    EXPECT_TRUE(sameBytes(a.subBlockEnergies, b.subBlockEnergies));
    EXPECT_TRUE(sameBytes(a.kFilter.state, b.kFilter.state));
    EXPECT_TRUE(sameBytes(a.samplePeaks, b.samplePeaks));
    EXPECT_TRUE(sameBytes(a.truePeaks, b.truePeaks));
    ASSERT_EQ(a.interpolator.has_value(), b.interpolator.has_value());
    if (a.interpolator) {
        for (std::size_t c = 0; c < a.interpolator->channelStates.size(); ++c) {
            EXPECT_TRUE(sameBytes(a.interpolator->channelStates[c].history, b.interpolator->channelStates[c].history));
            EXPECT_EQ(a.interpolator->channelStates[c].writeIndex, b.interpolator->channelStates[c].writeIndex);
        }
    }
    // The cast gives null for the other calculator kind, so only matching kinds are compared.
    const auto* ha = dynamic_cast<const HistogramCalculator*>(a.calculator.get());
    const auto* hb = dynamic_cast<const HistogramCalculator*>(b.calculator.get());
    if (ha && hb) {
        EXPECT_EQ(ha->blockHistogram, hb->blockHistogram);
        EXPECT_EQ(ha->shortTermHistogram, hb->shortTermHistogram);
    }
    const auto* la = dynamic_cast<const BlockListCalculator*>(a.calculator.get());
    const auto* lb = dynamic_cast<const BlockListCalculator*>(b.calculator.get());
    if (la && lb) {
        EXPECT_TRUE(sameBytes(la->blocks, lb->blocks));
        EXPECT_TRUE(sameBytes(la->shortTermBlocks, lb->shortTermBlocks));
    }
    // With different kinds both comparisons above are skipped, and this line reports it.
    EXPECT_EQ(ha == nullptr, hb == nullptr);
}

}  // namespace phonalis::test
