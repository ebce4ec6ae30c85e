#pragma once

#include <cstddef>
#include <string>

#include "progress.hpp"
#include "results.hpp"

namespace phonalis::scan {

struct MeasureSettings {
    bool multithreaded = false;  // feed the meter through its worker pool
    bool truePeak = true;        // false: no oversampling, true peaks come back as NaN
    bool keepCurve = false;      // keep the loudness curve for a plot
};

// The mode of every file's meter: momentary, short-term, integrated loudness,
// range from exact block lists, sample and true peaks.
inline constexpr Mode scanMode = Mode::Shortterm | Mode::Global | Mode::Range | Mode::TruePeak;
inline constexpr Mode scanModeWithoutTruePeak = Mode::Shortterm | Mode::Global | Mode::Range | Mode::SamplePeak;

// Measures one file with a meter of its own: a reader thread decodes blocks
// into a small bounded queue while this thread feeds them to the meter,
// sampling momentary and short-term loudness at every 100 ms block step.
// Never throws: a file that cannot be measured comes back with its error.
FileResult measureFile(const std::string& path, std::size_t index, const MeasureSettings& settings,
                       Progress& progress);

}  // namespace phonalis::scan
