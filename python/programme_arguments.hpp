#pragma once

// The arguments that every programme measurement takes (measure, measure_many,
// measure_file, measure_files, normalize), checked once.

#include "phonalis/programme.hpp"
#include "phonalis/types.hpp"

namespace phonalis::python {

struct ProgrammeRequest {
    SampleRate rate;
    ProgrammeOptions options;
};

// Checks the hop (1 to 60000 ms) and builds the options; roles stay empty.
ProgrammeOptions programmeOptions(bool truePeak, bool histogram, bool curves, long long curveHopMs);

// Also checks the rate: 16 to 2822400 Hz, and one at which the K-weighting
// filter is stable, since a programme measurement always measures loudness.
ProgrammeRequest programmeRequest(long long sampleRate, bool truePeak, bool histogram, bool curves,
                                  long long curveHopMs);

}  // namespace phonalis::python
