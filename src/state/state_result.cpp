#include <cstdint>
#include <limits>
#include <vector>

#include "phonalis/energy.hpp"
#include "phonalis/meter_state.hpp"
#include "phonalis/programme.hpp"

namespace phonalis {

namespace {

constexpr double notMeasured = std::numeric_limits<double>::quiet_NaN();

// No gating block, and fewer frames than one at every rate measured. A merge
// of rates whose split was not stored cannot tell silence from too little
// audio: it is not called too short.
bool tooShortState(const MeterState& state) {
    const std::vector<MeterState::RateFrames> rates = state.framesPerRate();
    if (state.blockCount() > 0 || rates.empty()) {
        return false;
    }
    for (const MeterState::RateFrames& r : rates) {
        if (!tooShortToGate(r.frames, r.sampleRate)) {
            return false;
        }
    }
    return true;
}

}  // namespace

ProgrammeResult ProgrammeResult::fromState(const MeterState& state) {
    const bool truePeaks = hasMode(state.mode(), Mode::TruePeak);
    ProgrammeResult r;
    r.integratedLufs = state.integrated();
    const LoudnessRangeBounds bounds = state.loudnessRangeBounds();
    r.loudnessRangeLu = bounds.range;
    r.rangeLowLufs = bounds.low;
    r.rangeHighLufs = bounds.high;
    r.maxMomentaryLufs = notMeasured;
    r.maxShorttermLufs = notMeasured;
    r.samplePeak = state.samplePeak();
    r.truePeak = truePeaks ? state.truePeak() : notMeasured;
    r.samplePeakDbfs = amplitudeToDb(r.samplePeak);
    r.truePeakDbtp = amplitudeToDb(r.truePeak);
    r.relativeGateLufs = state.relativeThreshold();
    r.frames = state.frames();
    r.channels = state.channels();
    r.sampleRate = state.sampleRate();
    // Unknown (NaN) for a merge of different rates, as the scanner has
    // always shown it, though such a state may know its frames per rate.
    r.durationS = r.sampleRate > 0 ? static_cast<double>(r.frames) / static_cast<double>(r.sampleRate) : notMeasured;
    r.channelPeaks.reserve(static_cast<std::size_t>(state.channels()));
    for (unsigned c = 0; c < static_cast<unsigned>(state.channels()); ++c) {
        ChannelPeak p;
        p.samplePeak = state.samplePeak(c);
        p.truePeak = truePeaks ? state.truePeak(c) : notMeasured;
        p.samplePeakDbfs = amplitudeToDb(p.samplePeak);
        p.truePeakDbtp = amplitudeToDb(p.truePeak);
        r.channelPeaks.push_back(p);
    }
    r.tooShort = tooShortState(state);
    return r;
}

}  // namespace phonalis
