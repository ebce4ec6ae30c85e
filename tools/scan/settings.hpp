#pragma once

// The scanner's command line: every option parsed into one settings value,
// with what follows from them (the preset, the layout, the reader) checked.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <phonalis/audio_reader.hpp>
#include <phonalis/channel_layout.hpp>

#include "normalized_copy.hpp"
#include "presets.hpp"
#include "reading.hpp"
#include "tags.hpp"

namespace phonalis::scan {

inline constexpr int exitFailedFile = 1;
inline constexpr int exitUsage = 2;
inline constexpr int exitVerdictFailed = 4;

// Bad usage: the message, and a hint printed before the usage line.
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const std::string& message, std::string hint = {})
        : std::runtime_error(message), hint_(std::move(hint)) {}
    const std::string& hint() const noexcept { return hint_; }

private:
    std::string hint_;
};

// --help and --version: what to print and the exit status.
struct EarlyExit {
    int status = 0;
};

struct Settings {
    std::vector<std::string> files;
    bool json = false;
    bool csv = false;
    bool ndjson = false;
    bool channels = false;
    std::optional<double> target;
    double maxTruePeak = -1.0;
    bool maxTruePeakGiven = false;
    unsigned jobs = 0;  // 0: as many as the machine has hardware threads, or 1 with --threads
    bool threads = false;
    bool noTruePeak = false;
    std::string plot;
    std::string curveCsv;
    std::string report;
    unsigned curveHop = 100;
    std::string saveState;
    bool merge = false;
    bool listPresets = false;
    bool quiet = false;
    bool force = false;
    NormalizeOptions normalize;
    TagOptions tags;
    ReadingOptions reading;

    // What the options above give.
    std::optional<Preset> preset;                  // --preset or --preset-file
    std::optional<ChannelLayout> layout;           // --layout or --dual-mono
    ReaderOptions reader{ReaderChoice::Auto, {}, nullptr};  // --reader, --track, --tracks
    std::string commandLine;                       // as run, quoted for a shell

    // Files measured at once, and threads for the tags, copies and checksums.
    unsigned measuringJobs() const;
    unsigned writingJobs() const;
};

// The settings of a command line. Throws UsageError for bad usage (an
// unknown option or preset, a layout or track list that does not parse, no
// FILE), EarlyExit after --help or --version (printed).
Settings parseSettings(int argc, char** argv);

// Prints a usage error as the scanner does and returns exitUsage.
int usageError(const UsageError& error);

}  // namespace phonalis::scan
