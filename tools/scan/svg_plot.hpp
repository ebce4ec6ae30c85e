#pragma once

#include <optional>
#include <string>

#include "results.hpp"

namespace phonalis::scan {

// Writes the loudness graph of one measured file as a standalone SVG: the
// momentary and short-term curves over time, the integrated loudness as a
// line, the band between the range's low and high loudness, the target line
// when one is given, with labelled axes and a legend. Throws ScanError when
// the file cannot be written.
void writePlot(const std::string& svgPath, const FileResult& file, std::optional<double> target);

// FILE.svg for one plotted input, FILE-<n>.svg for input n of several.
std::string plotPathFor(const std::string& requested, std::size_t index, std::size_t inputs);

}  // namespace phonalis::scan
