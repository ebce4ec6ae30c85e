#pragma once

// The QC report: one self-contained HTML page that a person reads in a
// browser or on paper, tying verdicts to the files they judged. Inline CSS
// and SVG, no script, no resource from anywhere else.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "phonalis/delivery.hpp"
#include "phonalis/export.hpp"
#include "phonalis/programme.hpp"

namespace phonalis {

// What ties a report to a file: its size and the SHA-256 of its bytes.
struct InputFingerprint {
    std::uint64_t bytes = 0;
    std::string sha256;  // 64 lower-case hexadecimal digits, as sha256sum prints them
};

// The fingerprint of a regular file, read to its end. Throws
// std::runtime_error with the reason ("no such file", "not a regular file",
// the system's words for a failed read); MeasurementStopped when *stop is
// set between two chunks.
PHONALIS_API InputFingerprint fingerprintFile(const std::string& path, const std::atomic<bool>* stop = nullptr);

// One input of a report: measured, or why it could not be.
struct ReportFile {
    std::string path;                       // as given: bytes, not necessarily UTF-8
    std::optional<ProgrammeResult> result;  // its loudness graph is drawn from result->curves when kept
    std::string error;                      // why it was not measured
    // Taken by writeReport when neither is set.
    std::optional<InputFingerprint> fingerprint;
    std::string fingerprintError;  // why there is none ("not a regular file")
};

struct ReportSettings {
    std::string tool;         // "phonalis-scan 0.1.0"
    std::string commandLine;  // the command as run, or what made the report
    std::string date;         // shown as given; empty: the time of writing, in UTC
    const Preset* preset = nullptr;  // each file and the album get a verdict
    // The files are tracks of an album and judged by the preset's album rule
    // (checkTrack), whether or not the album could be measured.
    bool tracksOfAlbum = false;
    std::optional<double> target;  // a target line on the graphs without a preset (LUFS)
    unsigned threads = 1;          // files fingerprinted at once by writeReport
    const std::atomic<bool>* stop = nullptr;
};

// Graph columns a file's loudness graph has at most: each curve keeps the
// lowest and highest value of each, so a graph stays near 10 KB whatever the
// programme's length.
inline constexpr std::size_t reportGraphColumns = 200;

// The page: a header (tool, date, command line, preset, its limits and
// source), a summary (files passed, failed, not measured; the album's figures
// and verdict), a table of every file's figures and verdict with its reasons
// (a word and a colour, so that it reads in black and white), the files that
// could not be measured with the reasons, the inputs' sizes and SHA-256
// checksums, and each measured file's loudness graph (short-term loudness
// over the momentary, the target with its tolerance band, the integrated
// loudness). Every file name and other given text is escaped; bytes that are
// not UTF-8 and control characters show as \xNN. A print stylesheet keeps
// each graph on one page.
PHONALIS_API std::string reportPage(const std::vector<ReportFile>& files, const ProgrammeResult* album,
                                    const ReportSettings& settings);

// Takes the fingerprints the files lack (settings.threads at a time), then
// writes the page to `path` as a FileTransaction: a temporary beside it,
// read back and compared, flushed and renamed onto it. Throws
// std::runtime_error with the reason (the target is then as it was),
// MeasurementStopped when *settings.stop is set before the rename.
PHONALIS_API void writeReport(const std::string& path, std::vector<ReportFile> files, const ProgrammeResult* album,
                              const ReportSettings& settings);

}  // namespace phonalis
