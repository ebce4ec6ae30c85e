#pragma once

// What one programme measures: integrated loudness, loudness range with its
// percentiles, the maxima of momentary and short-term loudness over every
// window position, sample and true peaks, duration, the relative gate, and
// optionally the momentary and short-term curves.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "phonalis/export.hpp"
#include "phonalis/meter.hpp"
#include "phonalis/types.hpp"

namespace phonalis {

class MeterState;

namespace detail {
struct ProgrammeState;
struct ProgrammeStorage;
}

// The memory a finished measurement hands on to the next one: its meter's
// rings of filtered audio and the buffers of its maxima, a few megabytes in
// all. A batch of many programmes of one channel count and sample rate (the
// clips of a dataset, the files of a folder) then allocates, maps and zeroes
// them once instead of once per programme. A measurement gives the same
// figures, bit for bit, with memory taken from a recycler as with new memory:
// what it reads of the rings it has written first (the meter reads positions
// never written as silence). A recycler holds the memory of one measurement
// at most, which it frees when destroyed; use it from one thread at a time.
class PHONALIS_API ProgrammeRecycler {
public:
    ProgrammeRecycler() noexcept;
    ProgrammeRecycler(ProgrammeRecycler&& other) noexcept;
    ProgrammeRecycler& operator=(ProgrammeRecycler&& other) noexcept;
    ProgrammeRecycler(const ProgrammeRecycler&) = delete;
    ProgrammeRecycler& operator=(const ProgrammeRecycler&) = delete;
    ~ProgrammeRecycler();

    // The bytes it holds to hand on (0: none).
    std::size_t heldBytes() const noexcept;

private:
    friend class ProgrammeMeter;
    std::unique_ptr<detail::ProgrammeStorage> storage_;
};

// What a programme measurement does besides loudness, which it always measures
// (momentary, short-term, integrated and range: the meter's Mode::Shortterm |
// Mode::Global | Mode::Range, with sample peaks).
struct ProgrammeOptions {
    bool truePeak = true;        // Mode::TruePeak; false: true peaks come back as NaN
    bool histogram = false;      // Mode::Histogram (0.1 LU bins) instead of exact block lists
    bool curves = false;         // keep the momentary and short-term curves
    std::uint64_t curveHopMs = 100;  // hop of the curves, 1 to 60000 ms
    std::vector<Channel> roles;  // one role per channel, or empty for the meter's defaults
    bool multithreaded = false;  // feed the meter through its worker pool (addFramesMT)
};

// Momentary and short-term loudness (LUFS) of the windows ending at `times`
// (seconds from the start): the first at 400 ms, when the first momentary
// window is full, then one every hop. Short-term windows that reach back
// before the start count that part as silence, as the meter's own
// loudnessShortterm does. With the 100 ms hop the points are the meter's block
// steps and the values those of its loudnessMomentary and loudnessShortterm.
// A hop is (hopMs x rate + 500) / 1000 frames, at least one.
struct LoudnessCurves {
    double hopMs = 100.0;
    std::vector<double> times;
    std::vector<double> momentary;
    std::vector<double> shortterm;
};

// The peaks of one channel: linear (1.0 = full scale) and in decibels; NaN
// until set, as the figures of a ProgrammeResult.
struct ChannelPeak {
    double samplePeak = std::numeric_limits<double>::quiet_NaN();
    double truePeak = std::numeric_limits<double>::quiet_NaN();  // NaN when true peaks were not measured
    double samplePeakDbfs = std::numeric_limits<double>::quiet_NaN();
    double truePeakDbtp = std::numeric_limits<double>::quiet_NaN();
};

// The figures of one programme. Loudness in LUFS, range in LU, peaks in dBFS
// and dBTP. Minus infinity where nothing was measured (silence, or less than
// 400 ms of audio for the integrated loudness and the maxima); NaN for true
// peaks that were not measured. The relative gate is -70 (the absolute gate)
// while no block has passed, as the meter's relativeThreshold. Each field named
// xxxYyy is the scanner's JSON key xxx_yyy; programmeFields lists them all.
// A figure that nothing set is NaN, never a plausible 0.
struct PHONALIS_API ProgrammeResult {
    static constexpr double unset = std::numeric_limits<double>::quiet_NaN();

    double integratedLufs = unset;
    double loudnessRangeLu = unset;
    double rangeLowLufs = unset;   // the 10th percentile of the short-term loudness above the range gate
    double rangeHighLufs = unset;  // the 95th percentile
    double maxMomentaryLufs = unset;
    double maxShorttermLufs = unset;
    double samplePeakDbfs = unset;
    double truePeakDbtp = unset;
    double durationS = unset;
    double relativeGateLufs = unset;

    double samplePeak = unset;  // linear, the maximum over channels
    double truePeak = unset;    // linear; NaN when not measured
    std::vector<ChannelPeak> channelPeaks;

    std::uint64_t frames = 0;
    int channels = 0;
    long sampleRate = 0;
    // Fewer frames than one 400 ms gating block: no integrated loudness and no
    // maxima could be measured.
    bool tooShort = true;

    std::optional<LoudnessCurves> curves;

    // The figures a measurement state holds (MeterState::fromProgramme,
    // fromMeter, a merge or bytes read back): integrated loudness, range
    // with its bounds, relative gate, sample and true peaks overall and per
    // channel, frames, channel count, sample rate and duration (frames /
    // rate; NaN after merging different rates). A state keeps no maxima:
    // the maximum momentary and short-term loudness are NaN, as are true
    // peaks it did not measure. tooShort: no gating block and, at every
    // rate, fewer frames than one (tooShortToGate).
    static ProgrammeResult fromState(const MeterState& state);
};

// One scalar figure of a ProgrammeResult: its scanner JSON key (also its CSV
// column and the key of the Python Measurement's as_dict), unit, field, the
// field's name, and the attribute of the Python Measurement.
struct ProgrammeField {
    const char* key;
    const char* unit;
    double ProgrammeResult::*value;
    const char* name;
    const char* attribute;
};

// Every scalar figure of a ProgrammeResult, in the order the scanner reports
// them. Everything that writes, reads or shows the figures (the scanner's
// JSON, CSV and table, the Python Measurement, its pickle, as_dict and its
// type stub) is made from, or checked against, this table.
inline constexpr auto programmeFieldTable = std::to_array<ProgrammeField>({
    {"integrated_lufs", "LUFS", &ProgrammeResult::integratedLufs, "integratedLufs", "integrated_lufs"},
    {"loudness_range_lu", "LU", &ProgrammeResult::loudnessRangeLu, "loudnessRangeLu", "loudness_range_lu"},
    {"range_low_lufs", "LUFS", &ProgrammeResult::rangeLowLufs, "rangeLowLufs", "range_low_lufs"},
    {"range_high_lufs", "LUFS", &ProgrammeResult::rangeHighLufs, "rangeHighLufs", "range_high_lufs"},
    {"max_momentary_lufs", "LUFS", &ProgrammeResult::maxMomentaryLufs, "maxMomentaryLufs", "max_momentary_lufs"},
    {"max_shortterm_lufs", "LUFS", &ProgrammeResult::maxShorttermLufs, "maxShorttermLufs", "max_shortterm_lufs"},
    {"sample_peak_dbfs", "dBFS", &ProgrammeResult::samplePeakDbfs, "samplePeakDbfs", "sample_peak_dbfs"},
    {"true_peak_dbtp", "dBTP", &ProgrammeResult::truePeakDbtp, "truePeakDbtp", "true_peak_dbtp"},
    {"duration_s", "s", &ProgrammeResult::durationS, "durationS", "duration_s"},
    {"relative_gate_lufs", "LUFS", &ProgrammeResult::relativeGateLufs, "relativeGateLufs", "relative_gate_lufs"},
});
inline constexpr std::size_t programmeFieldCount = programmeFieldTable.size();

// programmeFieldTable, the same entries.
PHONALIS_API const std::array<ProgrammeField, programmeFieldCount>& programmeFields() noexcept;

// Frames of one 400 ms gating block at `sampleRate`: four of the meter's
// 100 ms steps of (rate + 5) / 10 frames each.
constexpr std::uint64_t gatingBlockFrames(long sampleRate) noexcept {
    return 4 * ((static_cast<std::uint64_t>(sampleRate) + 5) / 10);
}

// The too-short rule: fewer frames than one gating block, so that no
// integrated loudness and no maxima can be measured (ProgrammeResult::tooShort).
constexpr bool tooShortToGate(std::uint64_t frames, long sampleRate) noexcept {
    return frames < gatingBlockFrames(sampleRate);
}

// Measures one programme with a meter of its own, fed frames in any of the
// eight layouts in calls of any length; the result does not depend on how the
// frames are split into calls.
//
// Maxima: the maximum momentary (4 x samplesIn100ms frames, 400 ms) and
// short-term (30 x samplesIn100ms frames, 3 s) loudness are taken over the
// windows ending at every frame from the first full momentary window (400 ms)
// on: resolution one sample, not only the meter's 100 ms block steps.
// Short-term windows that reach back before the start count that part as
// silence. The window sums are formed from the squared K-weighted samples that
// the meter filters, read from its rings after each piece of at most 100 ms
// (1 s through the worker pool) is ingested, in slices of up to 5 ms whose
// sliding sum is summed afresh every 100 ms; they agree with an exact sum over
// each window to about 1e-12 relative (1e-9 LU is tested). The meter's rings
// are kept a little longer than 3 s for this (setMaxWindow).
//
// The integrated loudness, range, relative gate and peaks are the meter's own
// queries, bit for bit. meter() gives the meter for anything else (medians,
// the multi-meter functions); its last-call peaks cover only the last piece.
//
// finish() ends the measurement and frees most of its memory: the meter
// gives up its rings of filtered audio (a few megabytes for a stereo
// programme), which is what an album of many finished programmes would
// otherwise hold. result() keeps answering with the figures as they were, and
// meter() keeps answering what it measured: its mode, channel count, sample
// rate, channel roles, sample and true peaks, filter check and calculator
// (integrated loudness, range, medians, the multi-meter functions), so that
// MeterState::fromMeter(meter(), frames()) equals MeterState::fromProgramme.
// Only the meter's queries that read the rings (loudnessMomentary,
// loudnessShortterm, loudnessWindow) throw std::logic_error after finish();
// further frames are refused, by addFrames here and by the meter's own.
//
// A measurement takes no lock: use it from one thread at a time.
class PHONALIS_API ProgrammeMeter {
public:
    // Throws std::invalid_argument for roles whose count is neither 0 nor
    // `channels`, or a curve hop outside 1 to 60000 ms.
    ProgrammeMeter(ChannelCount channels, SampleRate sampleRate, ProgrammeOptions options = {});
    // The same, with the memory `recycler` holds where it fits (the same
    // channel count, sample rate and threading); the recycler keeps memory
    // that does not fit.
    ProgrammeMeter(ChannelCount channels, SampleRate sampleRate, ProgrammeOptions options,
                   ProgrammeRecycler& recycler);
    ProgrammeMeter(ProgrammeMeter&& other) noexcept;
    ProgrammeMeter& operator=(ProgrammeMeter&& other) noexcept;
    ProgrammeMeter(const ProgrammeMeter&) = delete;
    ProgrammeMeter& operator=(const ProgrammeMeter&) = delete;
    ~ProgrammeMeter();

    // `frames` frames of channels() channels from `data`, read in place. A null
    // pointer with frames > 0 throws std::invalid_argument; after finish()
    // std::logic_error.
    void addFrames(FrameData data, std::uint64_t frames);

    // The figures so far; cheap enough to call while measuring.
    ProgrammeResult result() const;
    // The final figures; shrinks the measurement (see above). Calling it again
    // returns the same figures.
    ProgrammeResult finish();
    // The same, handing the memory it frees to `recycler` (in place of any the
    // recycler held) for the next measurement.
    ProgrammeResult finish(ProgrammeRecycler& recycler);
    bool finished() const noexcept;
    // False once a NaN or infinite sample was fed, in any channel, measured or
    // not (integer samples are always finite). A non-finite sample in a
    // measured channel also poisons the meter's filter (see meter.hpp); in a
    // channel that is not measured it only falsifies that channel's peaks.
    bool samplesFinite() const;

    // These and the calls above throw std::logic_error on a measurement that
    // was moved from.
    const detail::Meter& meter() const;
    const ProgrammeOptions& options() const;
    int channels() const;
    long sampleRate() const;
    std::uint64_t frames() const;
    // The meter mode the options give.
    static Mode modeFor(const ProgrammeOptions& options) noexcept;

    // Several finished or running measurements as one programme (an album):
    // integrated loudness and range pooled over all their blocks (the meters'
    // multi-meter functions), range bounds from the pooled short-term blocks,
    // maxima and peaks the largest of any, duration and frames summed. Per-channel
    // peaks and curves are left empty; channels and sampleRate are 0 unless all
    // agree. Throws std::invalid_argument for an empty list, a null entry, or a
    // mix of histogram and block-list measurements.
    static ProgrammeResult combined(const std::vector<const ProgrammeMeter*>& programmes);
    // The same album, bit for bit, from what each finished programme leaves
    // for it: its figures (result()) and its measurement state
    // (MeterState::fromProgramme, the calculator's contents), one state per
    // result, in the same order. An album of many programmes then keeps
    // neither their meters nor their filters. Throws std::invalid_argument
    // for empty lists, lists of different lengths, a null entry, or a mix of
    // histogram and block-list states.
    static ProgrammeResult combined(const std::vector<const ProgrammeResult*>& results,
                                    const std::vector<const MeterState*>& states);

private:
    detail::ProgrammeState& state() const;

    std::unique_ptr<detail::ProgrammeState> state_;
};

}  // namespace phonalis
