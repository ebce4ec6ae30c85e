#pragma once

#include <optional>
#include <string>
#include <vector>

#include "results.hpp"

namespace phonalis::scan {

// The delivery limits a file is checked against: limits on integrated
// loudness (a target with a tolerance, or a range), on the true peak and on
// the maxima of short-term and momentary loudness. Limits are inclusive: a
// figure exactly at a limit passes. An album-normalised preset checks the
// integrated loudness of the album rather than of each file when there is an
// album (the tracks keep their relative levels).
struct Preset {
    std::string name;
    std::string description;
    std::optional<double> target;     // LUFS, with `tolerance` LU either side
    double tolerance = 0.0;
    std::optional<double> minIntegrated;  // LUFS, a range instead of a target
    std::optional<double> maxIntegrated;
    std::optional<double> maxTruePeak;    // dBTP
    std::optional<double> maxShortterm;   // LUFS
    std::optional<double> maxMomentary;   // LUFS
    bool albumNormalised = false;
};

// The built-in presets: ebu-r128, ebu-r128-live, ebu-r128-s1, atsc-a85,
// aes-td1004, aes-td1008, apple-podcasts, streaming.
const std::vector<Preset>& builtInPresets();
// Null when there is no built-in preset of that name.
const Preset* findPreset(const std::string& name);

// A preset from a JSON file (--preset-file): one object with "name" and any of
// "description", "integrated_lufs" with "tolerance_lu", "min_integrated_lufs",
// "max_integrated_lufs", "max_true_peak_dbtp", "max_shortterm_lufs",
// "max_momentary_lufs", "album_normalised". Throws std::invalid_argument
// naming what is wrong (an unknown key, a value of the wrong type, no limit).
Preset readPresetFile(const std::string& path);

// Its limits in one line ("integrated -23.0 ± 0.5 LUFS, true peak at most -1.0 dBTP").
std::string describeLimits(const Preset& preset);

struct Verdict {
    bool pass = true;
    std::vector<std::string> reasons;  // why it failed; empty when it passed
};

// The verdict of a file or an album. `checkIntegrated` is false for the files
// of an album measured against an album-normalised preset.
Verdict judge(const Preset& preset, const ProgrammeResult& figures, bool checkIntegrated = true);

}  // namespace phonalis::scan
