#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <phonalis/phonalis.hpp>

namespace phonalis::scan {

// A gained copy written by --normalize-to: where, with which gain, and the
// copy measured again (or why it could not be written).
struct NormalizedCopy {
    std::string path;
    std::string error;     // empty when written
    std::string warning;   // written, but its folder could not be flushed
    bool interrupted = false;  // a signal stopped the scan before it was written
    double gainDb = 0.0;   // the gain applied
    double wantedDb = 0.0; // the gain to the target
    bool limited = false;  // lowered so that the true peak stays at the ceiling
    bool albumGain = false;
    bool decodedAgain = false;  // the input was too large to keep and was decoded a second time
    // --limit: the gain reached the target through the true-peak limiter.
    bool limiter = false;
    LimiterStatistics limiterStatistics;  // what the limiter did to the copy
    int limiterPasses = 0;                // passes of the gain search
    ProgrammeResult loudness;
};

// The loudness tags of a file (--tag): what was (or with --dry-run would be)
// written, or why the file could not be tagged.
struct FileTags {
    std::vector<std::pair<std::string, std::string>> fields;
    bool written = false;        // the tagged file is in place
    bool interrupted = false;    // a signal stopped the scan before the file was tagged (it is unchanged)
    std::string error;           // why it could not be tagged
    std::string note;            // why there was nothing to tag (no error)
};

// Everything measured for one input file, or why it could not be measured.
// The figures are the library's programme measurement: loudness in LUFS,
// range in LU, peaks in dBFS / dBTP; minus infinity where there is nothing to
// measure, NaN for a true peak that was not measured.
struct FileResult {
    std::string path;
    std::string error;  // empty when measured
    bool interrupted = false;  // SIGINT stopped the scan before this file was done

    std::string container;  // as the reader names it ("WAV (Microsoft)", "FLAC", "MP4", "MXF", ...)
    std::string encoding;   // the codec ("Signed 16 bit PCM", "MPEG-4 AAC", ...)
    // The library that read the file and the tracks it read, from 1.
    ReaderChoice reader = ReaderChoice::Libsndfile;
    std::vector<int> tracks;
    std::vector<std::string> labels;  // one short channel name per channel
    // The layout the file was measured with: --layout's, else the file's own
    // by its container; none for a saved state (--merge).
    std::optional<ChannelLayout> layout;
    // The file's own layout, as its reader gave it (the layout a normalised
    // copy of a file read through GStreamer carries unless --layout gives one).
    std::optional<ChannelLayout> ownLayout;

    ProgrammeResult loudness;  // with the curves when a plot was asked for
    // The measurement state (the calculator's contents, peaks and frames):
    // what the album and --save-state need of a measured file, or the state
    // read back by --merge.
    std::optional<MeterState> state;
    std::string plotPath;
    std::string curvePath;
    std::optional<NormalizedCopy> normalized;
    std::optional<FileTags> tags;
    // The decoded blocks, kept for a normalised copy when they fit the
    // memory budget (MeasureSettings::keepBudget); empty otherwise.
    std::vector<SampleBlock> samples;
    // The decoded samples' digest, taken during the measurement for --tag, so
    // that a tagged file is known to decode to exactly what was measured.
    std::optional<AudioDigest> digest;
    // The file held fewer frames than its header promised, or changed size
    // while it was read (`error` says which).
    bool truncated = false;

    bool ok() const noexcept { return error.empty() && !interrupted; }
};

struct AlbumResult {
    std::size_t files = 0;
    ProgrammeResult loudness;
};

// What --target adds to a result: the gain to the target loudness and where
// the true peak lands after it.
struct GainAdvice {
    double gain = 0.0;
    double truePeakAfter = 0.0;
    bool exceedsCeiling = false;  // false too when the true peak was not measured
};

std::optional<GainAdvice> adviseGain(const ProgrammeResult& loudness, double target, double ceiling);

}  // namespace phonalis::scan
