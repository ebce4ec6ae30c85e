#pragma once

#include <cstdint>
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

// Writes the gained copy of every measured file (one gain for all with
// --album-gain and an album; with --limit through the true-peak limiter)
// through the library's phonalis::writeNormalisedCopy, which measures each
// copy again; the outcome is in each result's `normalized`. A copy is
// encoded from the samples kept during the measurement, or, when they did
// not fit --copy-memory, from a second decode of its input
// (NormalizedCopy::decodedAgain).
void writeNormalizedCopies(const NormalizePlan& plan, std::vector<FileResult>& results, const AlbumResult* album,
                           const std::optional<ChannelLayout>& layout);

}  // namespace phonalis::scan
