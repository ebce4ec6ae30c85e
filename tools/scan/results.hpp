#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <phonalis/phonalis.hpp>

namespace phonalis::scan {

// Momentary and short-term loudness (LUFS) at every 100 ms block step.
struct LoudnessCurve {
    std::vector<double> seconds;
    std::vector<double> momentary;
    std::vector<double> shortterm;
};

struct ChannelPeaks {
    std::string label;
    double samplePeak = 0.0;  // linear, 1.0 = full scale
    double truePeak = 0.0;
};

// The loudness figures shared by a file and an album. Loudness in LUFS, range
// in LU, peaks in dBFS / dBTP; minus infinity where there is nothing to measure,
// NaN for a true peak that was not measured.
struct Loudness {
    double integrated = 0.0;
    double range = 0.0;
    double rangeLow = 0.0;
    double rangeHigh = 0.0;
    double maxMomentary = 0.0;
    double maxShortterm = 0.0;
    double samplePeak = 0.0;
    double truePeak = 0.0;
    double seconds = 0.0;
};

// Everything measured for one input file, or why it could not be measured.
struct FileResult {
    std::string path;
    std::string error;  // empty when measured

    int channels = 0;
    long sampleRate = 0;
    std::uint64_t frames = 0;
    std::string container;
    std::string encoding;

    Loudness loudness;
    std::vector<ChannelPeaks> channelPeaks;
    LoudnessCurve curve;
    // Energies of the short-term blocks at or above the absolute gate, for the
    // album's range bounds.
    std::vector<double> shorttermEnergies;
    // Kept, shrunk to its calculator, for the album measurement.
    std::unique_ptr<detail::Meter> meter;
    std::string plotPath;

    bool ok() const noexcept { return error.empty(); }
};

struct AlbumResult {
    std::size_t files = 0;
    Loudness loudness;
};

// What --target adds to a result: the gain to the target loudness and where
// the true peak lands after it.
struct GainAdvice {
    double gain = 0.0;
    double truePeakAfter = 0.0;
    bool exceedsCeiling = false;  // false too when the true peak was not measured
};

std::optional<GainAdvice> adviseGain(const Loudness& loudness, double target, double ceiling);

}  // namespace phonalis::scan
