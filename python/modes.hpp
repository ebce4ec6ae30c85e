#pragma once

// phonalis.Mode, the C++ mode flags as a Python IntFlag, and the choice of a
// meter's mode from the `mode` argument or the keyword flags.

#include <pybind11/pybind11.h>

#include <optional>

#include "phonalis/types.hpp"

namespace phonalis::python {

// The keyword flags of Meter(...); unset flags take their defaults (every
// measurement but the histogram).
struct MeasurementFlags {
    std::optional<bool> momentary;
    std::optional<bool> shortTerm;
    std::optional<bool> integrated;
    std::optional<bool> loudnessRange;
    std::optional<bool> samplePeak;
    std::optional<bool> truePeak;
    std::optional<bool> histogram;
};

// The mode given as `mode` (a phonalis.Mode or an int 0 to 255), or else the
// one the flags ask for. Giving both is a TypeError; a flag set to False whose
// feature another flag needs is a ValueError that names both.
Mode chosenMode(const pybind11::object& mode, const MeasurementFlags& flags);

// The keyword of Meter(...) that switches `feature` on, and its member name
// in phonalis.Mode, for error messages.
const char* flagName(Mode feature);
const char* modeName(Mode feature);

}  // namespace phonalis::python
