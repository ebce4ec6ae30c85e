#pragma once

// Delivery limits and verdicts: the presets a programme is checked against
// (EBU R 128 and its variants, ATSC A/85, AES TD1004 and TD1008, ...), house
// presets read from JSON, and the verdict of a programme, a track of an album
// or an album against one of them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "phonalis/export.hpp"
#include "phonalis/programme.hpp"

namespace phonalis {

// How a preset judges the tracks of an album.
enum class AlbumRule {
    // Every track on its own integrated loudness, and the album on its pooled one.
    EachFile,
    // The album's pooled integrated loudness, not the tracks' (they keep their
    // relative levels): "album_normalised" in a preset file.
    AlbumIntegrated,
    // Album normalisation by the loudest track: the album passes when its
    // loudest track is at `albumLoudestTrack` ± `tolerance` (one gain for the
    // album put it there) or when every track is at `target` ± `tolerance`
    // (each normalised alone); the tracks' own integrated loudness is left to
    // the album.
    LoudestTrack,
};

// The delivery limits a programme is checked against: limits on integrated
// loudness (a target with a tolerance, or a range), on the true peak, on the
// maxima of short-term and momentary loudness and on the loudness range, and
// the album rule. Limits are inclusive and decimal: a figure exactly at a
// limit passes, and a target of -23.0 with a tolerance of 0.2 lets -23.2 pass
// (the double nearest it), not only what the binary sum -23.0 - 0.2 happens
// to give.
struct PHONALIS_API Preset {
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
    std::optional<double> minLoudnessRange;  // LU
    std::optional<double> maxLoudnessRange;  // LU
    AlbumRule albumRule = AlbumRule::EachFile;
    std::optional<double> albumLoudestTrack;  // LUFS, with AlbumRule::LoudestTrack
};

// The built-in presets: ebu-r128, ebu-r128-live, ebu-r128-s1, atsc-a85,
// aes-td1004, aes-td1008, aes-td1008-music, apple-podcasts, streaming.
PHONALIS_API const std::vector<Preset>& builtInPresets();
// Null when there is no built-in preset of that name.
PHONALIS_API const Preset* presetNamed(std::string_view name);

// A preset from a JSON file (a house preset): one object with "name" and any
// of "description", "source" (by default "preset file PATH"),
// "integrated_lufs" with "tolerance_lu", "min_integrated_lufs",
// "max_integrated_lufs", "max_true_peak_dbtp", "max_shortterm_lufs",
// "max_momentary_lufs", "min_loudness_range_lu", "max_loudness_range_lu",
// "album_normalised", "album_loudest_track_lufs". Throws
// std::invalid_argument naming the file and what is wrong: a file that cannot
// be read (no such file, a folder, permission denied, not a regular file or
// pipe, larger than maxPresetFileBytes, empty), text that is not JSON, an
// unknown key, a value of the wrong type, limits that contradict each other,
// no limit. Folders and devices are refused before they are opened.
PHONALIS_API Preset readPresetFile(const std::string& path);
inline constexpr long maxPresetFileBytes = 64 * 1024;
// The same from the text of such a file; `origin` starts every message
// ("ORIGIN: unknown key ..."), and `defaultSource` is the source of a preset
// that names none.
PHONALIS_API Preset presetFromJson(std::string_view text, const std::string& origin,
                                   const std::string& defaultSource);

// Its limits in one line ("integrated -23.0 ± 0.2 LUFS, true peak at most -1.0 dBTP").
PHONALIS_API std::string describeLimits(const Preset& preset);

// What a preset says of a programme: pass, or fail with the reasons in the
// user's terms ("integrated -19.2 LUFS, 3.8 LU above the -23.0 ± 0.2
// target", "true peak -0.3 dBTP above -1.0"), each figure shown with a second
// decimal where one would round it onto the limit.
struct PHONALIS_API Verdict {
    std::string preset;  // the preset's name
    bool pass = true;
    std::vector<std::string> reasons;  // why it failed; empty when it passed
};

// The verdict of one programme. Without `album` it is judged alone: every
// limit of the preset. With `album`, it is one track of that album and is
// judged by the preset's album rule: a rule that judges the album's loudness
// (AlbumRule::AlbumIntegrated, AlbumRule::LoudestTrack) leaves the track's
// integrated loudness to the album's verdict (checkAlbum); its true peak,
// maxima and loudness range are its own. The album's figures themselves are
// not read here.
PHONALIS_API Verdict check(const ProgrammeResult& programme, const Preset& preset,
                           const ProgrammeResult* album = nullptr);
// The verdict of a track of an album that is not measured yet (a scanner
// that judges each file as it finishes): the same as check(track, preset,
// &album) for any album.
PHONALIS_API Verdict checkTrack(const ProgrammeResult& track, const Preset& preset);
// The verdict of an album: its pooled figures (ProgrammeMeter::combined, or
// merged states) and its tracks' own, for AlbumRule::LoudestTrack.
PHONALIS_API Verdict checkAlbum(const ProgrammeResult& album, const std::vector<const ProgrammeResult*>& tracks,
                                const Preset& preset);

}  // namespace phonalis
