#pragma once

// The scanner's presets and verdicts are the library's (phonalis/delivery.hpp);
// this adds their listing for --list-presets.

#include <string>
#include <vector>

#include <phonalis/delivery.hpp>

#include "results.hpp"

namespace phonalis::scan {

using phonalis::AlbumRule;
using phonalis::builtInPresets;
using phonalis::Preset;
using phonalis::presetNamed;
using phonalis::readPresetFile;
using phonalis::Verdict;

// --list-presets: for each preset its name and description, its limits and
// its source, each starting on a line of its own, wrapped at 100 columns.
std::string presetListing(const std::vector<Preset>& presets);

}  // namespace phonalis::scan
