/*
 * Hands out references to a state's fields, so that code outside the class can fill it in place.
 * The accessors check nothing: whoever writes through them keeps the fields consistent, such as
 * one entry per channel in both peak vectors. The two calculator setters alone keep a rule, that a
 * state holds one kind of calculator at a time.
 */
#pragma once

// Write access to a MeterState's fields for the library's own code: the byte
// reader and the merge build states field by field.

#include <cstdint>
#include <memory>
#include <vector>

#include "phonalis/meter_state.hpp"

namespace phonalis::detail {

struct MeterStateAccess {
    static MeterState empty() { return MeterState(); }
    static Mode& mode(MeterState& s) noexcept { return s.mode_; }
    static std::int32_t& channels(MeterState& s) noexcept { return s.channels_; }
    static long& sampleRate(MeterState& s) noexcept { return s.sampleRate_; }
    static std::uint64_t& frames(MeterState& s) noexcept { return s.frames_; }
    static double& samplePeak(MeterState& s) noexcept { return s.samplePeak_; }
    static double& truePeak(MeterState& s) noexcept { return s.truePeak_; }
    static std::vector<double>& samplePeaks(MeterState& s) noexcept { return s.samplePeaks_; }
    static std::vector<double>& truePeaks(MeterState& s) noexcept { return s.truePeaks_; }
    static const std::vector<double>& samplePeaks(const MeterState& s) noexcept { return s.samplePeaks_; }
    static const std::vector<double>& truePeaks(const MeterState& s) noexcept { return s.truePeaks_; }
    static std::vector<MeterState::RateFrames>& mixedRates(MeterState& s) noexcept { return s.mixedRates_; }
    static const std::vector<MeterState::RateFrames>& mixedRates(const MeterState& s) noexcept {
        return s.mixedRates_;
    }
    static std::optional<StateOrigin>& origin(MeterState& s) noexcept { return s.origin_; }
    // Takes a pointer to const, so the counts are filled in before this call.
    static void setHistogram(MeterState& s, std::shared_ptr<const HistogramCalculator> h) {
        s.histogram_ = std::move(h);
        s.blockList_.reset();
    }
    // The reset matters: queries test histogram_ first, so one left in place would win over the
    // new list.
    static void setBlockList(MeterState& s, std::shared_ptr<const BlockListCalculator> b) {
        s.blockList_ = std::move(b);
        s.histogram_.reset();
    }
};

}  // namespace phonalis::detail
