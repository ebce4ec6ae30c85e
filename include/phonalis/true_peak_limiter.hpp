#pragma once

// A look-ahead true-peak limiter: a gain, then one gain reduction per frame
// (the same for every channel, so the image does not move), so that the
// output's true peak, as the meter measures it, stays at or below a ceiling.
//
// The detector interpolates the gained input with the meter's own true-peak
// design for the rate (ITU-R BS.1770-5, Annex 2: 4x below 96 kHz, 2x below
// 192 kHz, the sample peak above), and every window the meter's interpolator
// evaluates on the output is checked with that interpolator, on the output's
// own samples, before a frame leaves the limiter. Where the gain varies
// inside a window, the interpolated output is not simply the gain times the
// interpolated input; such a window that still reads above the ceiling has
// the gains of its frames lowered further and is checked again (see
// LimiterStatistics::corrections), and only frames whose every window has
// passed are written. A limited programme therefore measures at or below the
// ceiling by construction: phonalis's meter reads its true peak at or below
// the ceiling in dBTP, also when it starts measuring at another frame
// (the check leaves room for the different rounding of another ring position).
//
// The gain envelope: the demand of each frame (the reduction that keeps every
// window it lies in at the ceiling) is held over the look-ahead and averaged
// over it, so the gain falls in a straight line over lookAheadMs before a peak
// and is flat across the peak's interpolation window; it then returns to
// unity exponentially with releaseMs as time constant (and in a straight line
// over lookAheadMs at the end). Frames where no reduction is needed get the
// gain alone: the output is exactly the sample times the gain, bit for bit.
//
// Streaming: frames go in and come out in calls of any length; the output is
// the input delayed by latency() frames, and does not depend on how the input
// is split into calls, to the last bit. No allocation after construction.
// limitProgramme() processes a whole programme with the delay removed (the
// output aligned with the input, of the same length).

#include <cstdint>
#include <memory>

#include "phonalis/export.hpp"
#include "phonalis/types.hpp"

namespace phonalis {

namespace detail {
struct LimiterState;
}

struct TruePeakLimiterOptions {
    double ceilingDbtp = -1.0;   // -60 to 0 dBTP
    double gainDb = 0.0;         // applied before limiting, -120 to 120 dB
    // The look-ahead: how long before a peak the gain starts to fall, 0.1 to
    // 50 ms. 2 ms ramps a reduction in well inside the ear's backward masking
    // of the transient that causes it (several milliseconds), and slowly
    // enough that the ramp adds no audible modulation (a 6 dB ramp over 2 ms
    // keeps its products below about 500 Hz off the carrier); shorter ramps
    // click on low tones, longer ones are heard as a dip before the peak.
    double lookAheadMs = 2.0;
    // Time constant of the return to unity gain, 0 to 10000 ms: 100 ms is
    // slow enough not to modulate bass notes and fast enough that speech
    // recovers between syllables.
    double releaseMs = 100.0;
};

// What the limiter did to the frames written so far (frames of the input:
// not the silence before the first or after the last, see flush()).
struct LimiterStatistics {
    std::uint64_t frames = 0;            // frames written
    std::uint64_t reducedFrames = 0;     // frames with any reduction
    std::uint64_t framesAbove1Db = 0;    // frames with more than 1 dB of reduction
    double maxReductionDb = 0.0;         // the largest reduction, dB (0 when none)
    double secondsAbove1Db = 0.0;        // framesAbove1Db in seconds
    // Windows whose interpolated output read above the ceiling with the
    // envelope's gains and had their frames' gains lowered further.
    std::uint64_t corrections = 0;
    // Windows that could not be brought to the ceiling within the look-ahead;
    // no programme of the tests has one, and a front end that sees one
    // measures the output and lowers the gain.
    std::uint64_t unmetWindows = 0;
};

class PHONALIS_API TruePeakLimiter {
public:
    // Throws std::invalid_argument for options outside their ranges (the
    // message names the option and the range).
    TruePeakLimiter(ChannelCount channels, SampleRate rate, const TruePeakLimiterOptions& options = {});
    TruePeakLimiter(TruePeakLimiter&& other) noexcept;
    TruePeakLimiter& operator=(TruePeakLimiter&& other) noexcept;
    TruePeakLimiter(const TruePeakLimiter&) = delete;
    TruePeakLimiter& operator=(const TruePeakLimiter&) = delete;
    ~TruePeakLimiter();

    // The delay from input to output, in frames (a few milliseconds).
    std::uint64_t latency() const;
    // The look-ahead in frames: lookAheadMs at the rate, at least 1.
    std::uint64_t lookAheadFrames() const;

    // Takes `frames` frames (any of the eight layouts, integers as PCM with
    // full scale 1.0) and writes `frames` interleaved frames to `out`: the
    // limited input delayed by latency() frames, silence before the first.
    // `gains`, when given, receives each written frame's gain reduction
    // (1.0: none; the output is the input times the options' gain times it).
    // A null `data` or `out` with frames > 0 throws std::invalid_argument.
    // A NaN or infinite sample makes the output of the frames around it
    // non-finite; it never makes the limiter read or write out of bounds.
    void process(FrameData data, std::uint64_t frames, float* out, double* gains = nullptr);
    void process(FrameData data, std::uint64_t frames, double* out, double* gains = nullptr);

    // Writes the last latency() frames, as if latency() frames of silence
    // followed the input. The limiter then goes on as if they had; reset()
    // starts a new stream.
    void flush(float* out, double* gains = nullptr);
    void flush(double* out, double* gains = nullptr);

    void reset();

    LimiterStatistics statistics() const;
    const TruePeakLimiterOptions& options() const;
    int channels() const;
    long sampleRate() const;

private:
    detail::LimiterState& state() const;

    std::unique_ptr<detail::LimiterState> state_;
};

// A whole programme through a limiter: `frames` frames in, `frames` frames out
// (interleaved), aligned with the input. `gains`, when given, receives
// `frames` gain reductions.
PHONALIS_API LimiterStatistics limitProgramme(FrameData data, std::uint64_t frames, ChannelCount channels,
                                              SampleRate rate, const TruePeakLimiterOptions& options, float* out,
                                              double* gains = nullptr);
PHONALIS_API LimiterStatistics limitProgramme(FrameData data, std::uint64_t frames, ChannelCount channels,
                                              SampleRate rate, const TruePeakLimiterOptions& options, double* out,
                                              double* gains = nullptr);

}  // namespace phonalis
