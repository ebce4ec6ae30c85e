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

    Mode getMode() const noexcept { return mode; }
    int getChannels() const noexcept { return channels; }
    long getSampleRate() const noexcept { return sampleRate; }

private:
    friend struct MeterInternals;

    Mode mode;
    std::int32_t channels;
    std::int64_t sampleRate;
    std::unique_ptr<Impl> impl;
};

}  // namespace phonalis::detail
