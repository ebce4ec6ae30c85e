#pragma once

// Loudness normalisation: the gain that brings a programme to a target
// loudness without letting its true peak exceed a ceiling, and the gained
// copy of its samples, checked with the library's own true peak.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "phonalis/export.hpp"
#include "phonalis/programme.hpp"
#include "phonalis/true_peak_limiter.hpp"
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

// Normalisation that reaches the target under the ceiling: the gain to the
// target, then a TruePeakLimiter at the ceiling, then the result measured
// (integrated loudness and true peak, by the meter); limiting lowers the
// loudness a little, so the gain is raised by what is missing and the
// programme limited again, up to limitedNormalisationPasses passes, until the
// integrated loudness is within limitedNormalisationAimLu of the target (the
// true peak is at or below the ceiling by construction). Beyond
// maxReductionDb of limiting the user should remix rather than limit: the
// normalisation is refused, with the reason.
inline constexpr int limitedNormalisationPasses = 4;
inline constexpr double limitedNormalisationAimLu = 0.05;

struct LimitedNormalisationOptions {
    double targetLufs = -23.0;
    double ceilingDbtp = -1.0;       // -60 to 0 dBTP
    double maxReductionDb = 6.0;     // the most limiting allowed, dB (at least 0)
    double lookAheadMs = 2.0;        // as TruePeakLimiterOptions
    double releaseMs = 100.0;
    std::vector<Channel> roles;      // how the result is measured: as ProgrammeOptions::roles
};

struct LimitedNormalisation {
    double gainDb = 0.0;             // the gain applied before the limiter
    double integratedLufs = 0.0;     // of the result
    double truePeakDbtp = 0.0;       // of the result
    LimiterStatistics limiter;       // what the limiter did in the final pass
    int passes = 0;                  // passes of limiting and measuring
    bool unchanged = false;          // silence or less than 400 ms: nothing to normalise, gain 0
    // Why the normalisation was refused ("reaching -16.0 LUFS under -1.0 dBTP
    // needs 7.4 dB of limiting, more than the 6.0 dB allowed"); empty when it
    // was not. A refused normalisation writes nothing more.
    std::string refusal;
};

// A programme that can be read again from its start: each call feeds all of
// its frames to the sink, in order, in blocks of any length.
using FrameSink = std::function<void(FrameData block, std::uint64_t frames)>;
using ProgrammeReplay = std::function<void(const FrameSink& sink)>;
// Receives a pass's output, interleaved, aligned with the input, in order.
template <typename T>
using LimitedOutput = std::function<void(const T* block, std::uint64_t frames)>;

// One pass: the programme gained by options.gainDb and limited, to `output`.
PHONALIS_API LimiterStatistics limitProgramme(const ProgrammeReplay& programme, ChannelCount channels,
                                              SampleRate rate, const TruePeakLimiterOptions& options,
                                              const LimitedOutput<double>& output);

// The search for the gain. `measured`: the programme's own figures (with true
// peak). Every pass's output goes to `output` (when given): the last pass's is
// the result. A front end writing a file passes none and then writes the
// result with limitProgramme at the returned gain (identical, bit for bit).
// Throws std::invalid_argument for options outside their ranges.
PHONALIS_API LimitedNormalisation normaliseWithLimiter(const ProgrammeReplay& programme, ChannelCount channels,
                                                       SampleRate rate, const ProgrammeResult& measured,
                                                       const LimitedNormalisationOptions& options,
                                                       const LimitedOutput<double>& output = {});
PHONALIS_API LimitedNormalisation normaliseWithLimiter(const ProgrammeReplay& programme, ChannelCount channels,
                                                       SampleRate rate, const ProgrammeResult& measured,
                                                       const LimitedNormalisationOptions& options,
                                                       const LimitedOutput<float>& output);

// An array in memory: `out` receives the `frames` normalised frames,
// interleaved (the input's samples unchanged when nothing is normalised).
PHONALIS_API LimitedNormalisation normaliseWithLimiter(FrameData data, std::uint64_t frames, ChannelCount channels,
                                                       SampleRate rate, const ProgrammeResult& measured,
                                                       const LimitedNormalisationOptions& options, float* out);
PHONALIS_API LimitedNormalisation normaliseWithLimiter(FrameData data, std::uint64_t frames, ChannelCount channels,
                                                       SampleRate rate, const ProgrammeResult& measured,
                                                       const LimitedNormalisationOptions& options, double* out);

}  // namespace phonalis
