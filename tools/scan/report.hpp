#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "presets.hpp"
#include "results.hpp"

namespace phonalis::scan {

// What the report writers print: the files in input order (measured or not;
// those that an interruption left unfinished are left out), the album when at
// least two were measured and the measuring was not cut short, and the
// --target settings. With an album the files are judged as its tracks (a
// preset's album rule applies), without one each alone.
struct Report {
    const std::vector<FileResult>& files;
    const AlbumResult* album = nullptr;
    std::optional<double> target;
    double maxTruePeak = -1.0;
    bool channels = false;
    bool interrupted = false;  // SIGINT stopped the scan before every file was done
    const Preset* preset = nullptr;  // --preset / --preset-file: each result gets a verdict
};

// The verdicts of a measured file and of the album; empty without a preset.
std::optional<Verdict> fileVerdict(const Report& report, const FileResult& file);
std::optional<Verdict> albumVerdict(const Report& report, const AlbumResult& album);
// The verdict of a normalised copy, judged like its file.
std::optional<Verdict> copyVerdict(const Report& report, const NormalizedCopy& copy);

// One figure of a result, named for each output format.
struct Field {
    const char* key;    // JSON and CSV: the library's name for the figure
    const char* title;  // table header; null for a figure the table leaves out
    const char* unit;   // table header, second line
    double ProgrammeResult::* value;
};

// The figures of every result, in report order: the library's programme
// figures (phonalis::programmeFields) with their table titles.
const std::vector<Field>& loudnessFields();

// One decimal, the way meters show it; "-inf" for minus infinity, "-" for NaN.
std::string oneDecimal(double value, bool sign = false);

// The table, printed a file at a time as the files finish: its columns are
// sized up front from every input's name (by display width, control
// characters escaped), so rows printed early line up with later ones. The
// heading comes with the first measured file.
class TablePrinter {
public:
    // `names` are all inputs.
    TablePrinter(const Report& report, const std::vector<std::string>& names);

    // The rows of one measured file, after the heading if it is the first.
    std::string fileRows(const FileResult& file);
    // The normalised copy of a file (--output-dir): a line with its name and
    // gain, then its figures measured again; or why it was not written.
    std::string copyRows(const FileResult& file);
    // The tags written to a file (--tag), or that would be (--dry-run), or why
    // it could not be tagged.
    std::string tagRows(const FileResult& file) const;
    // The album row and the true-peak note, after the last file.
    std::string closing(const AlbumResult* album);

private:
    std::string line(const std::vector<std::string>& cells) const;
    std::string rule() const;
    std::vector<std::string> figures(std::string name, const ProgrammeResult& l);
    std::string verdictRows(std::vector<std::string> row, const std::optional<Verdict>& verdict) const;

    const Report& report_;
    std::vector<std::size_t> widths_;
    std::string heading_;
    bool headed_ = false;
    bool overCeiling_ = false;
};

// The version of the JSON documents' layout, in every document as "schema":
// raised whenever a key changes meaning or goes away (new keys keep it).
inline constexpr int reportSchema = 1;

// Whole documents; file names that are not UTF-8 are carried losslessly
// (JSON: "file" with U+FFFD and "file_bytes" in hex; CSV: the bytes as they are).
// Every JSON document starts with "schema", "version" and "units" (the unit
// of every figure by key).
void writeJsonDocument(const Report& report, const std::function<void(std::string_view)>& write);
std::string csvDocument(const Report& report);

// Newline-delimited JSON, one document a line: a "file" line for each file as
// it is reported, a "plot" line for each plot once written (after every file),
// a "normalized" line for each normalised copy, then an "album" line when there is an album and a "summary" line (files,
// measured, failed, interrupted) that ends the stream.
std::string ndjsonFileLine(const FileResult& file, const Report& report);
std::string ndjsonPlotLine(const FileResult& file);
std::string ndjsonCurveLine(const FileResult& file);
// A "normalized" line for a file's copy (--output-dir), after every file.
std::string ndjsonCopyLine(const FileResult& file, const Report& report);
// A "tags" line for a file's tags (--tag), after every file.
std::string ndjsonTagLine(const FileResult& file);

// --curve-csv: "time_s,momentary_lufs,shortterm_lufs", one row per point of
// the file's curves, full precision ("-inf" where nothing was heard).
std::string curveCsvDocument(const FileResult& file);
std::string ndjsonClosing(const Report& report);

}  // namespace phonalis::scan
