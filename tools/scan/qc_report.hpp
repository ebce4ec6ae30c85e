#pragma once

#include <string>
#include <vector>

#include "report.hpp"
#include "results.hpp"

namespace phonalis::scan {

// --report: the library's QC page (phonalis::writeReport) of every input, the
// album and the verdicts, as the other outputs report them. Throws
// std::runtime_error with the reason; MeasurementStopped after a signal.
void writeQcReport(const std::string& path, const Report& report, const std::string& commandLine, unsigned threads);

// The command as run, each argument quoted for a POSIX shell where it needs it.
std::string shellCommandLine(int argc, char** argv);

}  // namespace phonalis::scan
