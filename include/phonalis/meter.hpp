#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "phonalis/export.hpp"
#include "phonalis/types.hpp"

namespace phonalis::detail {

struct Impl;

// Measures one multichannel stream at one sample rate in one mode: momentary,
// short-term, windowed and integrated loudness, the loudness range and sample
// and true peaks. All state lives in the record behind `impl`, so a move
// passes one pointer. A meter takes no lock: use it from one thread at a time.
//
// Contracts. Every check below sits at the entry of a call, never in the
// per-sample loops; a call refused by one of them has changed nothing.
//
// - Sample rate. Every rate from 16 to 2822400 Hz is accepted, but below
//   kWeightingStableFrom (3364 Hz) the K-weighting design is unstable at many
//   rates and its output grows without bound, so every loudness read is
//   meaningless. The meter does not refuse such rates: check a rate taken from
//   a user or a file with kWeightingStable or requireStableKWeighting
//   (k_filter.hpp) before building a meter for it.
//
// - Moved-from meter. A meter that was moved from has no record. It may be
//   assigned to, reset() (which builds a fresh record from the parameters it
//   kept) or destroyed; every other member function throws std::logic_error
//   "Meter: this meter was moved from; assign a meter to it or call reset()"
//   (in a list given to the functions over several meters: see there).
//   getMode, getChannels and getSampleRate
//   are plain field reads and keep answering with the kept parameters.
//
// - Ingestion. addFrames and addFramesMT read `frames` frames of getChannels()
//   channels from `data` in place; the caller guarantees that many samples are
//   there. With frames > 0 a null pointer (interleaved: the sample pointer;
//   planar: the array of channel pointers or any channel's pointer) throws
//   std::invalid_argument naming the call and the channel; with frames == 0
//   nothing is read and the pointers may be null.
//
// - Non-finite samples. A NaN or infinite sample in a measured channel (one
//   whose role is not Channel::Unused) poisons that channel's K-weighting
//   state: every filtered value after it is NaN (an infinite sample's own
//   square is +inf). So loudnessMomentary, loudnessShortterm and
//   loudnessWindow read NaN (+inf while the window holds only the infinite
//   square), and every 400 ms and 3 s block that holds the sample or comes
//   after it is NaN and fails the absolute gate: loudnessGlobal, the medians
//   and loudnessRange describe only the audio before the sample (minus
//   infinity, respectively 0, when there was none). Exception: an infinite
//   sample that is the last frame of a 100 ms sub-block makes that sub-block
//   +inf rather than NaN, and the block ending there passes the gate: the
//   integrated loudness then reads +inf (block list) or the top histogram
//   bin. The poison stays until reset(), or until changeParameters changes
//   the channel count or rate (which restarts the filter states; blocks
//   already stored are kept). Nothing in the sample loops looks for it:
//   check filterStatesFinite() after a call (cheap: five values per measured
//   channel), and find the first bad frame with firstNonFiniteFrame
//   (sample_check.hpp). A NaN in a Channel::Unused channel (the LFE of a
//   6-channel meter) is never filtered and leaves the states and every
//   loudness finite. Sample peaks skip NaNs; an infinite sample makes them
//   infinite. An unstable design (see Sample rate) also ends in non-finite
//   states.
//
// - Queries and the mode. loudnessMomentary and loudnessWindow need
//   Mode::Momentary; without it they throw std::domain_error
//   "loudnessMomentary: the meter was not built with Mode::Momentary"
//   (respectively "loudnessWindow: ..."). loudnessShortterm needs rings of at
//   least 3 s: Mode::Shortterm, or Mode::Momentary with setMaxWindow(3000) or
//   more; otherwise std::domain_error "loudnessShortterm: the meter was not
//   built with Mode::Shortterm". loudnessWindow(ms) is minus infinity for a
//   window shorter than one frame (ms == 0 among them) and throws
//   std::domain_error "Requested window larger than currently configured max
//   window" beyond the rings. Without Mode::Global the integrated, ungated,
//   median and threshold queries keep their empty results (minus infinity,
//   -70.0 for relativeThreshold); without Mode::Range loudnessRange is 0;
//   without Mode::SamplePeak the sample peaks are 0.0, and without an
//   interpolator the true peaks equal the sample peaks. One-channel peak
//   queries and setChannel throw std::out_of_range "Invalid channel index"
//   for a channel not below getChannels().
//
// - Released rings. The meter of a finished ProgrammeMeter has given up its
//   rings: loudnessMomentary, loudnessShortterm, loudnessWindow, addFrames and
//   addFramesMT throw std::logic_error naming the call; every other query
//   answers as before. reset(), and a changeParameters or setMaxWindow that
//   changes something, give it new rings.
//
// - Several meters. Every entry of the list given to loudnessGlobalMultiple,
//   loudnessRangeMultipleHist or loudnessRangeMultipleBlocks must be a live
//   meter: a null or moved-from entry throws std::invalid_argument naming the
//   function and the entry's index. The range functions also throw
//   std::invalid_argument when a meter uses the other calculator kind.
class PHONALIS_API Meter {
public:
    Meter(ChannelCount channels, SampleRate sampleRate, Mode mode);
    Meter(Meter&& other) noexcept;
    Meter& operator=(Meter&& other) noexcept;
    Meter(const Meter&) = delete;
    Meter& operator=(const Meter&) = delete;
    ~Meter();

    // Reconfiguration.
    void reset();
    bool changeParameters(ChannelCount channels, SampleRate sampleRate);
    void setChannel(std::uint32_t channel, Channel role);
    bool setMaxHistory(std::uint64_t ms);
    bool setMaxWindow(std::uint64_t ms);

    // Ingestion: `frames` frames of `channels` channels in any layout.
    void addFrames(FrameData data, std::uint64_t frames);
    void addFramesMT(FrameData data, unsigned long frames);

    // False once a NaN or infinite value has reached the K-weighting state of
    // a measured channel; it stays false until reset() or a changeParameters
    // that changes something. Reads five values per measured channel.
    bool filterStatesFinite() const;

    // Loudness in LUFS (the range in LU).
    double loudnessMomentary() const;
    double loudnessShortterm() const;
    double loudnessWindow(std::uint64_t ms) const;
    double loudnessGlobal() const;
    double relativeThreshold() const;
    double loudnessGlobalUngated() const;
    double loudnessGlobalMedian() const;
    double loudnessGlobalMedianAfterGate() const;
    double loudnessGlobalMedianUngated() const;
    double loudnessRange() const;

    // Peaks as linear amplitudes, 1.0 being full scale.
    double samplePeak(unsigned channel) const;
    double lastSamplePeak(unsigned channel) const;
    double truePeak(unsigned channel) const;
    double lastTruePeak(unsigned channel) const;
    double samplePeak() const;
    double lastSamplePeak() const;
    double truePeak() const;
    double lastTruePeak() const;

    // Several meters measured as one programme.
    static double loudnessGlobalMultiple(const std::vector<const Meter*>& meters);
    static double loudnessRangeMultipleHist(const std::vector<const Meter*>& meters);
    static double loudnessRangeMultipleBlocks(const std::vector<const Meter*>& meters);

    // The parameters; a moved-from meter keeps answering with its last ones.
    Mode getMode() const noexcept { return mode; }
    int getChannels() const noexcept { return channels; }
    long getSampleRate() const noexcept { return sampleRate; }

private:
    friend struct MeterInternals;
    Meter(ChannelCount channels, SampleRate sampleRate, Mode mode, std::unique_ptr<Impl> record) noexcept;

    // The record, or std::logic_error on a moved-from meter.
    Impl& record() const;
    // The entry checks of addFrames and addFramesMT (`operation` names the
    // call): a record, and no null pointer where frames are to be read.
    void checkFrames(const char* operation, FrameData data, std::uint64_t frames) const;

    Mode mode;
    std::int32_t channels;
    std::int64_t sampleRate;
    std::unique_ptr<Impl> impl;
};

}  // namespace phonalis::detail

namespace phonalis {

// The meter's public name; phonalis::detail::Meter names the same class.
using Meter = detail::Meter;

// The roles a meter of `channels` channels starts with (and returns to on
// reset, or when changeParameters changes the count): L R Ls Rs for four, L R
// C Ls Rs for five, otherwise L R C (LFE) Ls Rs from the first channel on, the
// fourth of six or more being the LFE (Channel::Unused), and every channel
// after the sixth Channel::Unused. Throws std::domain_error for a count
// outside 1 to 64, like ChannelCount.
PHONALIS_API std::vector<Channel> defaultChannelRoles(int channels);

}  // namespace phonalis
