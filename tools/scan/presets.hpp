#pragma once

#include <optional>
#include <string>
#include <vector>

#include "results.hpp"

namespace phonalis::scan {

// How a preset judges the files of an album (two inputs or more).
enum class AlbumRule {
    // Every file on its own integrated loudness, and the album on its pooled one.
    EachFile,
    // The album's pooled integrated loudness, not the files' (they keep their
    // relative levels): "album_normalised" in a preset file.
    AlbumIntegrated,
    // Album normalisation by the loudest track: the album passes when its
    // loudest track is at `albumLoudestTrack` ± `tolerance` (one gain for the
    // album put it there) or when every track is at `target` ± `tolerance`
    // (each normalised alone); the files' own integrated loudness is left to
    // the album.
    LoudestTrack,
};

// The delivery limits a file is checked against: limits on integrated
// loudness (a target with a tolerance, or a range), on the true peak and on
// the maxima of short-term and momentary loudness, and the album rule. Limits
// are inclusive and decimal: a figure exactly at a limit passes, and a target
// of -23.0 with a tolerance of 0.2 lets -23.2 pass (the double nearest it),
// not only what the binary sum -23.0 - 0.2 happens to give.
struct Preset {
    std::string name;
    std::string description;  // what it is for, and what this tool chose or could not check
    std::string source;       // the documents and their versions, e.g. "EBU R 128 (2020), EBU Tech 3343 (2023)"
    std::optional<double> target;  // LUFS, with `tolerance` LU either side
    double tolerance = 0.0;
    std::optional<double> minIntegrated;  // LUFS, a range instead of a target
    std::optional<double> maxIntegrated;
    std::optional<double> maxTruePeak;    // dBTP
    std::optional<double> maxShortterm;   // LUFS
    std::optional<double> maxMomentary;   // LUFS
    AlbumRule albumRule = AlbumRule::EachFile;
    std::optional<double> albumLoudestTrack;  // LUFS, with AlbumRule::LoudestTrack
};

// The built-in presets: ebu-r128, ebu-r128-live, ebu-r128-s1, atsc-a85,
// aes-td1004, aes-td1008, aes-td1008-music, apple-podcasts, streaming.
const std::vector<Preset>& builtInPresets();
// Null when there is no built-in preset of that name.
const Preset* findPreset(const std::string& name);

// A preset from a JSON file (--preset-file): one object with "name" and any of
// "description", "source", "integrated_lufs" with "tolerance_lu",
// "min_integrated_lufs", "max_integrated_lufs", "max_true_peak_dbtp",
// "max_shortterm_lufs", "max_momentary_lufs", "album_normalised",
// "album_loudest_track_lufs". Throws std::invalid_argument naming what is
// wrong: a file that cannot be read (no such file, a folder, permission
// denied, not a regular file or pipe, larger than maxPresetFileBytes, empty),
// text that is not JSON, an unknown key, a value of the wrong type, no limit.
Preset readPresetFile(const std::string& path);
inline constexpr long maxPresetFileBytes = 64 * 1024;

// Its limits in one line ("integrated -23.0 ± 0.2 LUFS, true peak at most -1.0 dBTP").
std::string describeLimits(const Preset& preset);
// --list-presets: for each preset its name and description, its limits and
// its source, each starting on a line of its own, wrapped at 100 columns.
std::string presetListing(const std::vector<Preset>& presets);

struct Verdict {
    bool pass = true;
    std::vector<std::string> reasons;  // why it failed; empty when it passed
};

// The verdict of a file. `inAlbum` when it is one of several inputs: a preset
// whose album rule judges the album leaves the file's integrated loudness to
// the album's verdict.
Verdict judgeFile(const Preset& preset, const ProgrammeResult& figures, bool inAlbum);
// The verdict of an album: its pooled figures and the integrated loudness of
// each of its tracks (for AlbumRule::LoudestTrack).
Verdict judgeAlbum(const Preset& preset, const ProgrammeResult& album, const std::vector<double>& trackLufs);

}  // namespace phonalis::scan
