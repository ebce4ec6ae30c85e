#pragma once

#include <optional>
#include <string>

#include "results.hpp"

namespace phonalis::scan {

// The loudness graph of one measured file as a standalone SVG document: the
// short-term curve over a light momentary trace, the integrated loudness as a
// line, the band between the range's low and high loudness, the target line
// when one is given, with labelled axes and a legend. Curves with more points
// than the chart has pixel columns keep each column's lowest and highest
// value, so the document's size does not grow with the programme's length;
// loudness below the chart's floor is drawn at the floor and marked along the
// bottom edge.
std::string plotDocument(const FileResult& file, std::optional<double> target);

// FILE.svg for one plotted input, FILE-<n>.svg for input n of several (the
// extension `extension` when the requested name has none).
std::string plotPathFor(const std::string& requested, std::size_t index, std::size_t inputs,
                        const char* extension = ".svg");

}  // namespace phonalis::scan
