#pragma once

// phonalis.Measurement: the figures of one programme (an array, a file or an
// album) as attributes named like the scanner's JSON keys, with as_dict() and
// pickling.

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include <optional>

#include "phonalis/meter_state.hpp"
#include "phonalis/programme.hpp"

namespace phonalis::python {

// What normalize_file() did to reach the copy it measured.
struct CopyFigures {
    double gainDb = 0.0;
    double wantedDb = 0.0;
    bool limitedByTruePeak = false;
    bool limiter = false;
    double maxReductionDb = 0.0;
    double secondsAbove1Db = 0.0;
    int passes = 0;
};

struct Measurement {
    ProgrammeResult result;
    std::vector<std::string> labels;  // one per channel, or empty
    // The layout measured with (its name or labels); none for the default
    // roles, roles given one by one, an album and a failed file.
    std::optional<std::string> layout;
    std::vector<int> unmeasured;      // channels from 1 left out other than LFE channels
    std::string file;                 // the path, for files
    std::string container;            // for files
    std::string encoding;             // for files: the codec
    std::string reader;               // for files: "libsndfile" or "gstreamer"
    std::vector<int> tracks;          // for files: the audio tracks read, from 1
    std::string error;                // why a file of a batch could not be measured
    int files = 0;                    // for an album: how many files it pools
    std::optional<MeterState> state;  // what merging with other measurements needs
    std::optional<CopyFigures> normalization;  // for the copy normalize_file() wrote
};

// A Measurement of a batch whose file failed: the figures are NaN.
Measurement failedMeasurement(const std::string& file, const std::string& error);

void bindMeasurement(pybind11::module_& m);

}  // namespace phonalis::python
