#pragma once

// A measured file as the phonalis.Measurement that measure_file() returns.

#include <string>

#include "channel_roles.hpp"
#include "measurement.hpp"
#include "phonalis/file_measurement.hpp"

namespace phonalis::python {

// The Measurement of the file `path` (the system's bytes) measured as `f`
// (its figures and meter moved out) with the layout argument `layout`.
Measurement fileMeasurement(FileMeasurement& f, const std::string& path, const LayoutChoice& layout);

}  // namespace phonalis::python
