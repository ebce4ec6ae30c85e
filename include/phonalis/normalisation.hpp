#pragma once

// Loudness normalisation: the gain that brings a programme to a target
// loudness without letting its true peak exceed a ceiling, and the gained
// copy of its samples, checked with the library's own true peak.

#include <cstdint>
#include <optional>

#include "phonalis/export.hpp"
#include "phonalis/programme.hpp"
#include "phonalis/types.hpp"

namespace phonalis {

struct NormalisationGain {
    double gainDb = 0.0;        // the gain to apply
    bool limited = false;       // the ceiling lowered it below targetLufs - integrated loudness
    bool unchanged = false;     // silence or less than 400 ms: nothing to normalise, gain 0
};

// targetLufs - the integrated loudness, lowered where needed so that the true
// peak times the gain stays at or below the ceiling (no ceiling: nullopt). The
// measurement must hold true peaks when a ceiling is given.
PHONALIS_API NormalisationGain normalisationGain(const ProgrammeResult& measured, double targetLufs,
                                                 std::optional<double> ceilingDbtp);

// Writes every sample of `data` (`frames` frames of `channels` channels, any
// layout) times the gain to `out`, interleaved, as float or double. With a
// ceiling, the true peak of the written samples is measured (their rounding
// can lift it by a few units in the last place) and the gain lowered until it
// is at or below the ceiling. Returns the gain applied, in dB.
PHONALIS_API double applyGain(FrameData data, std::uint64_t frames, ChannelCount channels, SampleRate rate,
                              double gainDb, std::optional<double> ceilingDbtp, float* out);
PHONALIS_API double applyGain(FrameData data, std::uint64_t frames, ChannelCount channels, SampleRate rate,
                              double gainDb, std::optional<double> ceilingDbtp, double* out);

}  // namespace phonalis
