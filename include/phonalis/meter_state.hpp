#pragma once

// The measurement state of a programme: what its integrated loudness, loudness
// range and peaks need, and nothing else. A state leaves a process as bytes and
// merges with others, so that the blocks of many programmes, measured in many
// processes or on many machines, are gated as one (an album, a catalogue).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "phonalis/block_list_calculator.hpp"
#include "phonalis/calculator.hpp"
#include "phonalis/export.hpp"
#include "phonalis/histogram_calculator.hpp"
#include "phonalis/meter.hpp"
#include "phonalis/types.hpp"

namespace phonalis {

class ProgrammeMeter;

namespace detail {
struct MeterStateAccess;
}

// A copy of a meter's calculator (the two histograms, or the two block lists),
// its sample and true peaks per channel and overall, its mode, channel count
// and sample rate, and the number of frames measured. Its queries run the
// calculator's own arithmetic, so a state taken from a meter answers exactly,
// to the last bit, what the meter's queries answer.
//
// A state is an immutable value: copies share the calculator's contents.
//
// Merged states (mergeStates) pool their blocks. A merged state's channel
// count and sample rate are 0 when the merged states disagree on them
// (channelCountsDiffer, sampleRatesDiffer); it then holds no per-channel peaks,
// only the overall ones, and after merging different rates it keeps the
// frames of each rate (framesPerRate), from which durationSeconds is exact.
// Integrated loudness, range and peaks are defined whatever the rates and
// channel counts: blocks of 400 ms and 3 s are the same length in time at
// every rate.
//
// Byte format (toBytes / fromBytes), versions 1 and 2. Little-endian
// throughout; f64 is an IEEE 754 double stored as its 64 bits. Version 2 is
// written only for a state merged from different sample rates (rate 0) whose
// frames per rate are known; every other state is written as version 1, so
// that readers of version 1 read every state they read before. Both versions
// are read.
//
//   offset  size  field
//   0       4     magic "PHST" (50 48 53 54)
//   4       2     format version: 1 or 2
//   6       1     kind: 1 histogram, 2 block list
//   7       1     reserved: 0
//   8       8     length of the whole state in bytes, this header and the
//                 checksum included
//   16      4     mode bits (the Mode value; the histogram bit agrees with the kind)
//   20      4     channel count: 1 to 64, or 0 after merging different counts
//   24      4     sample rate in Hz: 16 to 2822400, or 0 after merging different rates
//   28      8     frames measured
//   36      8     overall sample peak (f64, linear)
//   44      8     overall true peak (f64, linear)
//   52      16 C  per channel c (C = channel count): sample peak, true peak (f64 each)
//   52+16C  ...   the calculator's contents:
//                 histogram: the gating histogram, then the short-term histogram,
//                   each as a u16 run count R then R runs of non-zero counts:
//                   u16 first bin, u16 run length L, then L counts as unsigned
//                   LEB128 (7 bits a byte, least significant first, shortest
//                   form). Runs ascend and are separated by at least one empty bin.
//                 block list: u64 gating block count N, u64 short-term block
//                   count M, then the N gating and the M short-term energies
//                   in arrival order (f64 each).
//   ...     ...   version 2 only (sample rate 0): u16 rate count K (2 or
//                 more), then K pairs of u32 sample rate (16 to 2822400 Hz,
//                 ascending, each once) and u64 frames measured at that rate,
//                 which add up to the frames measured above.
//   length-4 4    CRC-32 (IEEE 802.3, reflected, polynomial 0xEDB88320) of all
//                 the bytes before it.
//
// Optional origin section, after the checksum (a state without one is exactly
// the bytes above, as every state before the section existed): where the
// state was measured from, so that a stored state is not taken for, or
// replaced by, another input's.
//
//   offset  size  field (offsets from the section's start)
//   0       4     magic "PHSO" (50 48 53 4F)
//   4       4     length of the section in bytes, its checksum included
//   8       8     size of the input file in bytes
//   16      8     its modification time, ns since 1970-01-01 UTC (signed)
//   24      2     length P of the path, 0 to 4096 bytes
//   26      P     the path as it was given (bytes; not necessarily UTF-8)
//   26+P    4     CRC-32 (as above) of the section's bytes before it
//
// Peaks are non-negative and never NaN (they may be infinite), a true peak is
// never below the sample peak of its channel, the overall peaks are the largest
// channel peaks, histogram bins number 1000, block energies are at or above the
// absolute gate (they may be infinite), and the counts of a histogram add up to
// at most 2^64 - 1. The reader checks all of this and accepts only the shortest
// encoding, so the bytes of any state it accepts are exactly what toBytes
// writes for it.

// The input a state was measured from (the optional origin section).
struct PHONALIS_API StateOrigin {
    std::string path;             // as given, at most 4096 bytes
    std::uint64_t size = 0;       // bytes
    std::int64_t modifiedNs = 0;  // modification time, ns since the epoch

    bool operator==(const StateOrigin&) const = default;
};

class PHONALIS_API MeterState {
public:
    enum class Kind : std::uint8_t { Histogram = 1, BlockList = 2 };

    // Frames measured at one sample rate.
    struct RateFrames {
        long sampleRate = 0;
        std::uint64_t frames = 0;

        bool operator==(const RateFrames&) const = default;
    };

    // The state of a meter as it stands, taken without changing the meter. The
    // meter does not count frames: `frames` is recorded as given. Throws
    // std::invalid_argument for a moved-from meter.
    static MeterState fromMeter(const Meter& meter, std::uint64_t frames = 0);
    // The state of a programme measurement, running or finished, with its
    // frames, channel count and sample rate.
    static MeterState fromProgramme(const ProgrammeMeter& programme);

    // The same measurement on the histogram. A block-list state's blocks are
    // counted in the bins a histogram meter counts them in
    // (HistogramCalculator::binIndex), so that the result equals, byte for
    // byte, the state a histogram meter would give for the same audio (mode
    // with Mode::Histogram added, the same peaks, frames, channel count and
    // sample rate): the exact figures of a file and the histogram states that
    // merge exactly in any order come from one measurement. It holds the
    // blocks the list holds, so after a history limit dropped some it is the
    // histogram of those that were kept. A histogram state comes back as it is.
    MeterState toHistogram() const;

    // The state encoded in the format above, with its origin section when it
    // records an origin.
    std::vector<std::uint8_t> toBytes() const;
    // A state read back, with its origin when the bytes have the section.
    // Throws std::invalid_argument, its message starting "measurement
    // state: ", for bytes that are truncated, corrupted, of another version,
    // or that break any rule of the format.
    static MeterState fromBytes(std::span<const std::uint8_t> bytes);

    // Integrated loudness (LUFS), its relative gate (LUFS; -70 with no block)
    // and the loudness range (LU), as Meter::loudnessGlobal,
    // Meter::relativeThreshold and Meter::loudnessRange compute them.
    double integrated() const;
    double relativeThreshold() const;
    double loudnessRange() const;
    // The range with the loudness of its 10th and 95th percentiles.
    LoudnessRangeBounds loudnessRangeBounds() const;

    // Peaks as linear amplitudes, overall and per channel. The per-channel
    // ones throw std::out_of_range for a channel not below channels() (none
    // after merging states of different channel counts).
    double samplePeak() const noexcept { return samplePeak_; }
    double truePeak() const noexcept { return truePeak_; }
    double samplePeak(unsigned channel) const;
    double truePeak(unsigned channel) const;

    Kind kind() const noexcept { return histogram_ ? Kind::Histogram : Kind::BlockList; }
    Mode mode() const noexcept { return mode_; }
    int channels() const noexcept { return channels_; }
    long sampleRate() const noexcept { return sampleRate_; }
    std::uint64_t frames() const noexcept { return frames_; }
    // True for a merge of states of different channel counts (channels() is
    // 0), respectively different sample rates (sampleRate() is 0).
    bool channelCountsDiffer() const noexcept { return channels_ == 0; }
    bool sampleRatesDiffer() const noexcept { return sampleRate_ == 0; }
    // The frames measured at each sample rate, by ascending rate: one entry
    // (sampleRate(), frames()) for a state of one rate, one per rate after
    // merging different rates, and none where the split is unknown (a state
    // merged from different rates that was stored as version 1).
    std::vector<RateFrames> framesPerRate() const;
    // The duration measured in seconds: frames / rate, summed over the rates
    // in ascending order after merging different rates; NaN where the frames
    // per rate are unknown. A state taken from a meter records the frames it
    // was given (fromMeter).
    double durationSeconds() const noexcept;
    // Number of 400 ms gating blocks and of 3 s short-term blocks held.
    std::uint64_t blockCount() const noexcept;
    std::uint64_t shortTermBlockCount() const noexcept;

    // The input the state records, if any (merged states record none).
    const std::optional<StateOrigin>& origin() const noexcept { return origin_; }
    // The same state recording `origin`. Throws std::invalid_argument for a
    // path longer than 4096 bytes.
    MeterState withOrigin(StateOrigin origin) const;

    // The calculator's contents: exactly one of these is not null.
    const HistogramCalculator* histogram() const noexcept { return histogram_.get(); }
    const BlockListCalculator* blockList() const noexcept { return blockList_.get(); }
    const BS1770Calculator& calculator() const noexcept;

private:
    friend struct detail::MeterStateAccess;
    MeterState() = default;

    Mode mode_ = Mode::Histogram;
    std::int32_t channels_ = 0;
    long sampleRate_ = 0;
    std::uint64_t frames_ = 0;
    double samplePeak_ = 0.0;
    double truePeak_ = 0.0;
    std::vector<double> samplePeaks_;  // one per channel, or none when channels_ is 0
    std::vector<double> truePeaks_;
    // Only for a state of different rates (sampleRate_ 0) whose split is
    // known: at least two rates, ascending, their frames adding up to frames_.
    std::vector<RateFrames> mixedRates_;
    std::shared_ptr<const HistogramCalculator> histogram_;
    std::shared_ptr<const BlockListCalculator> blockList_;
    std::optional<StateOrigin> origin_;
};

// Several states as one programme. Histogram states add their counts (exact,
// so the result does not depend on the order or grouping of merges); block-list
// states concatenate their blocks in list order. Peaks are the maxima, frames
// add up, the mode is the bits every state has (what all of them measured);
// channel count and sample rate are kept where all states agree, else 0, and
// per-channel peaks (elementwise maxima) only when the channel counts agree.
// The frames of each rate add up (framesPerRate), unknown as soon as one
// state's split is unknown.
// Merging is a fold: mergeStates({a, b, c}) equals mergeStates({mergeStates({a,
// b}), c}) byte for byte.
//
// A braced list of pointers names its type: mergeStates(std::vector<const
// MeterState*>{&a, &b}).
//
// Throws std::invalid_argument for an empty list, a null entry, a mix of
// histogram and block-list states, or counts of frames or blocks that would
// exceed 2^64 - 1.
PHONALIS_API MeterState mergeStates(const std::vector<MeterState>& states);
PHONALIS_API MeterState mergeStates(const std::vector<const MeterState*>& states);

}  // namespace phonalis
