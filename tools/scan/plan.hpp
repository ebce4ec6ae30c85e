#pragma once

// Everything the scan will write, planned before anything is measured: the
// inputs (each file once), one path per input for each per-file output, the
// QC report and the normalised copies; checked against every input and each
// other (by device and inode), and against files already there.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "normalized_copy.hpp"
#include "settings.hpp"

namespace phonalis::scan {

// A folder that cannot be made or a copy plan that cannot be set up:
// "cannot create the folder ...", exit status 3.
class OutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct OutputPlan {
    // Per input, in input order; empty when not asked for.
    std::vector<std::string> plots;   // --plot
    std::vector<std::string> curves;  // --curve-csv
    std::vector<std::string> states;  // --save-state
    std::string report;               // --report
    std::optional<NormalizePlan> copies;  // --output-dir
};

// Drops the inputs named twice (with a note), then plans every output.
// Throws UsageError (a clash, a folder given for the report, a file in the
// way without --force, --tag of standard input) or OutputError.
OutputPlan planOutputs(Settings& settings);

}  // namespace phonalis::scan
