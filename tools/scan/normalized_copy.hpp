#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <phonalis/phonalis.hpp>

#include "output_paths.hpp"
#include "presets.hpp"
#include "results.hpp"

namespace CLI {
class App;
}

namespace phonalis::scan {

// --normalize-to, --output-dir and --album-gain as given.
struct NormalizeOptions {
    std::optional<double> target;  // LUFS
    std::string outputDir;
    bool albumGain = false;
    // --copy-memory: the decoded samples kept in memory during the measurement
    // for the copies, at most, in MiB of the files' own sample width (16-bit
    // files 2 bytes a sample, 24- and 32-bit 4, float 4, double 8) over all
    // files: a file that does not fit is decoded a second time for its copy.
    unsigned memoryMib = 2048;
    // --copy-format: "flac" or "wav" for the copies of files read through
    // GStreamer (empty: FLAC); files libsndfile reads keep their own format.
    std::string copyFormat;
    // --limit: reach the target through the true-peak limiter, refusing a
    // copy that needs more than --max-limiting dB of gain reduction.
    bool limit = false;
    double maxLimitingDb = 6.0;
};

void addNormalizeOptions(CLI::App& app, NormalizeOptions& options);

// What the copies will be: the target (--normalize-to or the preset's), the
// true-peak ceiling (--max-true-peak when given, else the preset's, else
// -1 dBTP) and one output path per input: DIR/NAME of the input for a file
// libsndfile reads, which is copied in its own format; for a file read
// through GStreamer (MP4, MXF, ...) DIR/NAME with the extension of
// `containerFormat`, 24-bit FLAC (or WAV) with the layout measured, since
// re-encoding its lossy or video-bound audio is not this tool's job.
struct NormalizePlan {
    double target = 0.0;
    double ceiling = -1.0;
    bool albumGain = false;
    std::vector<std::string> outputs;
    std::vector<ReaderChoice> readers;  // the library that will read each input (phonalis::readerFor)
    CopyFormat containerFormat = CopyFormat::Flac;  // the copies of GStreamer-read files
    bool limit = false;                             // --limit
    double maxLimitingDb = 6.0;
};

// The plan, or nullopt without --output-dir. Each input is opened (not
// decoded) to find the library that will read it through `reader`. The
// outputs are appended to `planned` for the clash check; the folder is
// created. Throws std::invalid_argument with the usage error (no target,
// --no-true-peak, a ceiling above 0 dBTP, standard input) and
// std::runtime_error when the folder cannot be created.
std::optional<NormalizePlan> planNormalizedCopies(const NormalizeOptions& options, const std::vector<std::string>& files,
                                                  const Preset* preset, std::optional<double> maxTruePeak,
                                                  bool noTruePeak, const ReaderOptions& reader,
                                                  std::vector<PlannedOutput>& planned);

// Whether each copy can be written as soon as its file is measured (on the
// measuring thread, from the samples just kept): its gain is the file's own,
// not the album's (--album-gain).
bool copiesFollowMeasurement(const NormalizePlan& plan);

// Writes the gained copy of measured file `index` (with --album-gain and an
// album the album's gain; with --limit through the true-peak limiter)
// through the library's phonalis::writeNormalisedCopy, which measures the
// copy again; its outcome: written, failed with the reason, or interrupted
// (a signal came before it began, or a second one undid it). The copy is
// encoded from the samples kept during the measurement, or, when they did
// not fit --copy-memory, from a second decode of its input
// (NormalizedCopy::decodedAgain), block by block; the kept samples are
// freed either way. Safe to call for several files at once.
NormalizedCopy writeNormalizedCopy(const NormalizePlan& plan, std::size_t index, FileResult& file,
                                   const AlbumResult* album, const std::optional<ChannelLayout>& layout);

// The copies of every measured file, `jobs` at a time on the library's batch
// runner: those in `ahead[i]` (written as their files were measured) as they
// are, the others written now (none once a signal came). Each result's
// `normalized` is set, and the result handed to `written` on this thread, in
// input order, as soon as it and every copy before it are done; a failed
// copy stops no other. Memory: the kept samples of the files not yet copied,
// and the blocks of the `jobs` copies being written.
void writeNormalizedCopies(const NormalizePlan& plan, std::vector<FileResult>& results,
                           std::vector<std::optional<NormalizedCopy>>& ahead, const AlbumResult* album,
                           const std::optional<ChannelLayout>& layout, unsigned jobs,
                           const std::function<void(FileResult&)>& written);

}  // namespace phonalis::scan
