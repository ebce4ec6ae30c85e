#pragma once

// A file's loudness graph for the QC report: inline SVG, small whatever the
// programme's length.

#include <optional>
#include <string>

#include "phonalis/delivery.hpp"
#include "phonalis/programme.hpp"

namespace phonalis::report {

// The short-term loudness as a line over the momentary (a band of each
// column's extremes once the points outnumber the columns), the preset's
// target with its tolerance band (or its range), the integrated loudness;
// loudness below the axis is drawn at its floor. Curves come from
// `programme.curves`; without them the graph says so. `label` (escaped
// already) names the file for readers of the SVG.
std::string loudnessGraph(const ProgrammeResult& programme, const Preset* preset, std::optional<double> target,
                          const std::string& label);

// The legend of every graph, as HTML.
std::string graphLegend(bool band, bool target);

}  // namespace phonalis::report
