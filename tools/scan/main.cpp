// phonalis-scan: measures the loudness of audio files after ITU-R BS.1770 /
// EBU R 128 (loudness range after EBU Tech 3342) and reports it as a table,
// JSON or CSV, with an album result over all files and optional SVG graphs.

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <phonalis/file_measurement.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "album.hpp"
#include "interrupt.hpp"
#include "measurement.hpp"
#include "names.hpp"
#include "normalized_copy.hpp"
#include "output.hpp"
#include "output_paths.hpp"
#include "presets.hpp"
#include "progress.hpp"
#include "qc_report.hpp"
#include "reading.hpp"
#include "report.hpp"
#include "saved_states.hpp"
#include "svg_plot.hpp"
#include "tags.hpp"

namespace {

using namespace phonalis::scan;

constexpr int exitFailedFile = 1;
constexpr int exitUsage = 2;
constexpr int exitVerdictFailed = 4;
constexpr const char* usageLine = "Usage: phonalis-scan [OPTIONS] FILE...";

struct Options {
    std::vector<std::string> files;
    bool json = false;
    bool csv = false;
    bool ndjson = false;
    bool channels = false;
    std::optional<double> target;
    double maxTruePeak = -1.0;
    unsigned jobs = 0;
    bool threads = false;
    bool noTruePeak = false;
    std::string plot;
    std::string curveCsv;
    std::string report;
    unsigned curveHop = 100;
    std::string layout;
    bool dualMono = false;
    std::string saveState;
    bool merge = false;
    std::string preset;
    std::string presetFile;
    bool listPresets = false;
    bool quiet = false;
    bool force = false;
    NormalizeOptions normalize;
    TagOptions tags;
    ReadingOptions reading;
    phonalis::ReaderOptions reader;  // from `reading`
};

const char* const examples = R"(Examples:
  phonalis-scan episode.wav
      integrated loudness, loudness range, maxima and peaks of one file
  phonalis-scan --target -16 --max-true-peak -1 *.flac
      each track and the album, with the gain that brings each to -16 LUFS
      and a warning where that gain would push the true peak above -1 dBTP
  phonalis-scan --json --channels mix-5.1.wav > mix.json
      full-precision JSON with the peaks of every channel
  phonalis-scan --csv -j 8 /archive/*.wav > loudness.csv
      eight files at a time, one CSV row per file
  phonalis-scan --plot graph.svg --target -23 programme.wav
      also draw momentary and short-term loudness over time
  phonalis-scan --curve-csv curve.csv --curve-hop 1000 programme.wav
      momentary and short-term loudness every second as CSV
  phonalis-scan --layout 7.1.4 --channels immersive.wav
      weigh the twelve channels as 7.1.4 loudspeakers, whatever the file says
  phonalis-scan --preset ebu-r128 --report qc.html *.wav
      a QC report to read in a browser or print: verdicts, checksums, graphs
  phonalis-scan --save-state states/ disc1/*.flac; phonalis-scan --merge states/*.phst
      measure now, report the album of everything measured so far later
  phonalis-scan --list-tracks promo.mxf
      the audio tracks of a file: codec, rate, channels, positions, language
  phonalis-scan --tracks 1-6 --layout 5.1 promo.mxf
      six mono tracks measured as the channels of one 5.1 programme

Files libsndfile reads (WAV, FLAC, Ogg, MP3, AIFF, ...) are read by it;
the others (MP4, M4A, MOV, MXF, Matroska, WebM, MPEG-TS, ADTS, ...) through
GStreamer, whose decoders give float samples at the stream's own rate and
channel count (--reader chooses one library for every file). The first audio
track is measured unless --track or --tracks choose others. A codec without a
decoder here is an error for that file ("no decoder for E-AC-3 in this
installation"). JSON and CSV give each file's "container", "codec", "reader"
and "tracks". Normalised copies of files read through GStreamer are FLAC
(--copy-format wav: WAV), 24-bit, with the channel layout measured; tags
are written to MP4 and M4A files (iTunes freeform atoms), not to other
containers GStreamer reads.

Channel weights follow ITU-R BS.1770-5: loudspeakers at 60 to 120 degrees
azimuth on the main layer (sides, wides, 5.1 surrounds) weigh 1.41, every
other one 1.0, LFE channels are left out. The channels' positions come from
the file's container: a WAV, W64 or RF64 channel mask (a 7.1 mask: sides
1.41, backs 1.0; without a mask the WAVE default for the count, 7.1 for
eight), a CAF or AIFF channel layout, FLAC's order (RFC 9639) or its
WAVEFORMATEXTENSIBLE_CHANNEL_MASK comment, the Vorbis order of Ogg Vorbis
and Opus (5.1: L C R Ls Rs LFE); mono and stereo in every container. Where
the container defines no order for the count, every channel is measured at
weight 1.0 and the table says so under the row. --layout takes a name (mono,
stereo, 5.1, 5.1.2, 5.1.4, 7.1, 7.1.4, 9.1.6, 22.2 in WAV order, or a
BS.2051 name such as 4+5+0 in the order of its BS.2051 table) or the BS.2051
labels of the channels in order (M+030,M-030,M+000,LFE1,...; - for a channel
of no known position); a file whose channel count differs is reported as an
error. JSON and CSV give the layout each file was measured with ("layout")
and the channels it left out other than LFE channels ("unmeasured_channels").

FILE may be - for standard input (phonalis-scan - < take.wav). Put -- before
file names that start with a dash: phonalis-scan -- -take.wav (or ./-take.wav).

Results are printed as each file finishes (the table row by row, in input
order; JSON and CSV as one document at the end). Ctrl-C or SIGTERM stops the
scan and prints what was done (JSON with "interrupted": true): a file being
tagged or copied is finished, and after a second Ctrl-C (or a SIGTERM)
undone, never cut. No output ever overwrites an input: every output is
checked against every input before anything is written, written under a
temporary name beside its target, checked, flushed and renamed onto it;
tags go to a checked copy of the file that replaces it. A file with a NaN
or infinite sample, at a sample rate where the K-weighting filter is
unstable, or with fewer frames than its header promises (JSON "truncated":
true) is reported as an error and left out of the album; a file whose
header does not describe it (a streamed or truncated WAV) is measured but
never tagged or copied. A file named twice is measured once. In JSON a file
name that is not UTF-8 has U+FFFD in "file" and its bytes in hex in
"file_bytes".

Exit status: 0 when every file was measured (and, with a preset, passed),
1 when a file could not be measured (the others still are), 2 for bad usage,
3 when the output could not be written (standard output, a plot, a state, a
normalised copy or tags), 4 when every file was measured but a file or the
album failed the preset, 130 when interrupted, 143 when terminated (SIGTERM).
When several apply, the first of 3, 1, 4 is given.)";

void addOptions(CLI::App& app, Options& o) {
    app.add_option("FILE", o.files, "Audio files to measure: WAV, FLAC, Ogg/Vorbis, Opus, MP3, AIFF, ... "
                                    "(whatever libsndfile reads), and through GStreamer MP4, M4A, MOV, MXF, "
                                    "Matroska, WebM, MPEG-TS, ADTS, ...; - reads standard input")
        ->type_name("");
    auto* json = app.add_flag("--json", o.json, "Print JSON with full precision instead of the table");
    auto* csv = app.add_flag("--csv", o.csv, "Print CSV (one row per file and the album) with full precision")
                    ->excludes(json);
    app.add_flag("--ndjson", o.ndjson,
                 "Print newline-delimited JSON: one line per file as it is done, then the album and a summary")
        ->excludes(json)
        ->excludes(csv);
    app.add_flag("--channels", o.channels, "Add the sample and true peak of every channel");
    app.add_option("--target", o.target,
                   "Add the gain in dB that brings each file and the album to this integrated loudness, "
                   "e.g. --target -23 (EBU R 128) or --target -16 (podcasts)")
        ->type_name("LUFS")
        ->check(CLI::Range(-70.0, 0.0));
    app.add_option("--max-true-peak", o.maxTruePeak,
                   "True-peak ceiling for --target: warn when the gain would push the true peak above it, "
                   "e.g. --max-true-peak -2")
        ->type_name("dBTP")
        ->capture_default_str()
        ->check(CLI::Range(-60.0, 6.0));
    app.add_option("-j,--jobs", o.jobs,
                   "Measure N files at once, each on its own thread, e.g. -j 4 "
                   "(default: as many as the machine has hardware threads, or 1 with --threads)")
        ->type_name("N")
        ->check(CLI::Range(1u, 1024u));
    app.add_flag("--threads", o.threads,
                 "Spread the work on each file over a pool of threads (per-channel true peak): "
                 "helps with many-channel files");
    app.add_flag("--no-true-peak", o.noTruePeak,
                 "Skip the 4x oversampling of the true peak (faster); true peaks are then reported as "
                 "missing and --target cannot warn about them");
    app.add_option("--plot", o.plot,
                   "Write a loudness graph as SVG, e.g. --plot loudness.svg; with several files "
                   "FILE-1.svg, FILE-2.svg, ... in input order; an existing folder gets one SVG per "
                   "file named after it")
        ->type_name("FILE.svg");
    app.add_option("--curve-csv", o.curveCsv,
                   "Write momentary and short-term loudness against time as CSV, e.g. --curve-csv curve.csv; "
                   "numbered and named like --plot for several files")
        ->type_name("FILE.csv");
    app.add_option("--report", o.report,
                   "Write a QC report as one self-contained HTML page (no script, nothing fetched): every file's "
                   "figures, verdict and reasons, size and SHA-256, and loudness graph, e.g. --report qc.html")
        ->type_name("FILE.html");
    app.add_option("--curve-hop", o.curveHop,
                   "Time between the points of --curve-csv and --plot, from 1 to 60000 ms (first point at 400 ms)")
        ->type_name("MS")
        ->capture_default_str()
        ->check(CLI::Range(1u, 60000u));
    auto* layout = app.add_option("--layout", o.layout,
                                  "Channel layout of every file instead of its own: a name (5.1, 7.1.4, 0+5+0, ...) "
                                  "or comma-separated BS.2051 labels, e.g. --layout M+030,M-030,M+110,M-110")
                       ->type_name("NAME|LABELS");
    app.add_flag("--dual-mono", o.dualMono,
                 "Measure mono files as one channel heard on two loudspeakers (weight 2, +3.01 LU)")
        ->excludes(layout);
    auto* save = app.add_option("--save-state", o.saveState,
                                "Also write the measurement state of each file to DIR/NAME.phst (the folder is "
                                "created if missing), for a later --merge")
                     ->type_name("DIR");
    app.add_flag("--merge", o.merge,
                 "The FILEs are states written by --save-state: report them and their album without "
                 "decoding audio (the maxima of momentary and short-term loudness are not kept in a state)")
        ->excludes(save)
        ->excludes(layout)
        ->excludes("--dual-mono")
        ->excludes("--plot")
        ->excludes("--curve-csv")
        ->excludes("--report")
        ->excludes("--no-true-peak");
    auto* preset = app.add_option("--preset", o.preset,
                                  "Check every file and the album against delivery limits and give a "
                                  "verdict, e.g. --preset ebu-r128 (see --list-presets)")
                       ->type_name("NAME");
    app.add_option("--preset-file", o.presetFile,
                   "Like --preset, with house limits from a JSON file: {\"name\": ..., "
                   "\"integrated_lufs\": -24, \"tolerance_lu\": 1, \"max_true_peak_dbtp\": -2, ...}")
        ->type_name("FILE.json")
        ->excludes(preset);
    app.add_flag("--list-presets", o.listPresets, "List the presets with their limits and sources and exit");
    app.add_flag("-q,--quiet", o.quiet, "No progress bar on standard error");
    app.add_flag("--force", o.force,
                 "Replace existing files in --output-dir, and states in --save-state DIR that another input "
                 "(or an unknown one) left there");
    app.set_version_flag("--version", std::string("phonalis-scan ") + PHONALIS_SCAN_VERSION,
                         "Print the version and exit");
    addNormalizeOptions(app, o.normalize);
    addTagOptions(app, o.tags);
    addReadingOptions(app, o.reading);
    app.footer(examples);
}

int usageError(const std::string& message, const std::string& hint = {}) {
    std::cerr << "phonalis-scan: " << printable(message) << '\n'
              << hint << usageLine << "\nRun with --help for more information.\n";
    return exitUsage;
}

// True when `arg` (before any "=value") names one of the options, or starts
// a cluster of short flags with one.
bool knownOption(const CLI::App& app, const std::string& arg) {
    std::string name = arg.substr(0, arg.find('='));
    if (name.size() > 2 && name[1] != '-') {
        name.resize(2);
    }
    return app.get_option_no_throw(name) != nullptr;
}

// For an argument that the parser took for an option but that names an
// existing file, how to pass it as a file; for one that is no option at all,
// that it is unknown.
// Only arguments the error names are looked at, and never an option's value
// ("--normalize-to -23").
std::string dashHint(const CLI::App& app, int argc, char** argv, const std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            break;
        }
        if (arg.size() < 2 || arg[0] != '-' || error.find(arg) == std::string::npos) {
            continue;
        }
        if (i > 1) {
            const std::string previous = argv[i - 1];
            const CLI::Option* option = previous.find('=') == std::string::npos && previous.size() > 1 &&
                                                previous[0] == '-'
                                            ? app.get_option_no_throw(previous)
                                            : nullptr;
            if (option != nullptr && option->get_items_expected_min() > 0) {
                continue;
            }
        }
        const std::string name = printable(arg);
        struct stat st {};
        if (stat(arg.c_str(), &st) == 0) {
            return "phonalis-scan: " + name + " is a file: use -- before file names starting with '-' "
                   "(phonalis-scan -- " + name + ") or write ./" + name + "\n";
        }
        if (!knownOption(app, arg)) {
            return "phonalis-scan: " + name + " is not an option (a file name starting with '-' goes after --)\n";
        }
    }
    return {};
}

// Where the plot (or curve CSV) of input `index` goes: `requested`, numbered
// for several inputs, or a file named after the input in an existing folder.
std::string outputPath(const Options& o, const std::string& requested, std::size_t index, const char* extension) {
    std::error_code ec;
    if (std::filesystem::is_directory(requested, ec)) {
        const std::string stem = std::filesystem::path(o.files[index]).stem().string();
        const std::string number = o.files.size() > 1 ? "-" + std::to_string(index + 1) : std::string();
        return (std::filesystem::path(requested) / fittedName(stem, number + extension)).string();
    }
    return plotPathFor(requested, index, o.files.size(), extension);
}

// Measures every file, `jobs` at a time on threads of their own, and hands
// each result to `report` on this thread in input order, as soon as it and
// every one before it are done. After SIGINT no further file is started and
// those being measured stop at their next block; the ones that did finish are
// still reported, in order, and the others come back `interrupted`. A thread
// that stays blocked (reading a pipe that sends nothing) is left behind:
// `stuck` is then set and the caller must end the process without returning.
std::vector<FileResult> measureAll(const Options& o, const std::optional<phonalis::ChannelLayout>& layout,
                                   Progress& progress,
                                   const std::function<void(std::size_t, FileResult&)>& report, bool& stuck) {
    const std::size_t count = o.files.size();
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    unsigned jobs = o.jobs != 0 ? o.jobs : (o.threads ? 1u : hardware);
    jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, count));

    // Shared with the workers, so that one left behind never writes into
    // this thread's memory.
    struct Work {
        std::vector<std::string> files;
        MeasureSettings settings;
        std::vector<FileResult> results;
        std::vector<char> done;
        unsigned running = 0;
        std::atomic<std::size_t> next{0};
        std::atomic<std::int64_t> keepBudget{0};
        std::mutex mutex;
        std::condition_variable changed;
    };
    auto work = std::make_shared<Work>();
    work->files = o.files;
    work->settings.multithreaded = o.threads;
    work->settings.decodeAhead = phonalis::decodeAheadPays(jobs);
    work->settings.truePeak = !o.noTruePeak;
    work->settings.keepCurve = !o.plot.empty() || !o.curveCsv.empty() || !o.report.empty();
    work->settings.curveHopMs = o.curveHop;
    work->settings.layout = layout;
    work->settings.reader = o.reader;
    work->settings.stop = &interruptRequested();
    work->settings.keepBudget = o.normalize.outputDir.empty() ? nullptr : &work->keepBudget;
    work->settings.digest = o.tags.tag && !o.tags.dryRun;
    work->keepBudget = static_cast<std::int64_t>(o.normalize.memoryMib) << 20;
    work->results.resize(count);
    work->done.assign(count, 0);
    work->running = jobs;

    for (unsigned j = 0; j < jobs; ++j) {
        std::thread([work, &progress, count] {
            for (std::size_t i = work->next++; i < count && !interruptRequested().load(); i = work->next++) {
                FileResult result = measureFile(work->files[i], i, work->settings, progress);
                std::lock_guard lock(work->mutex);
                work->results[i] = std::move(result);
                work->done[i] = 1;
                work->changed.notify_all();
            }
            std::lock_guard lock(work->mutex);
            --work->running;
            work->changed.notify_all();
        }).detach();
    }

    std::vector<FileResult> results(count);
    std::size_t reported = 0;
    std::unique_lock lock(work->mutex);
    while (reported < count && !interruptRequested().load()) {
        // The signal handler cannot wake this thread: look at its flag every 50 ms.
        work->changed.wait_for(lock, std::chrono::milliseconds(50), [&] { return work->done[reported] != 0; });
        // A file the signal left unfinished is no failure: the loop below says it was interrupted.
        while (reported < count && work->done[reported] != 0 && !work->results[reported].interrupted) {
            results[reported] = std::move(work->results[reported]);
            lock.unlock();
            report(reported, results[reported]);
            lock.lock();
            ++reported;
        }
    }
    if (interruptRequested().load()) {
        // Each worker stops within a block; give one that waits for input a moment.
        work->changed.wait_for(lock, std::chrono::seconds(2), [&] { return work->running == 0; });
    } else {
        work->changed.wait(lock, [&] { return work->running == 0; });
    }
    stuck = work->running != 0;
    for (; reported < count; ++reported) {
        if (work->done[reported] != 0 && !work->results[reported].interrupted) {
            results[reported] = std::move(work->results[reported]);
            lock.unlock();
            report(reported, results[reported]);
            lock.lock();
        } else {
            results[reported].path = o.files[reported];
            results[reported].interrupted = true;
        }
    }
    return results;
}

// The same file named twice (by device and inode: also through links or
// other spellings) is measured once: the later names are dropped with a note.
void dropRepeatedInputs(std::vector<std::string>& files) {
    std::vector<std::pair<std::pair<dev_t, ino_t>, std::string>> seen;
    std::vector<std::string> kept;
    for (const std::string& file : files) {
        struct stat st {};
        const int status = file == "-" ? fstat(STDIN_FILENO, &st) : stat(file.c_str(), &st);
        if (status == 0 && !S_ISDIR(st.st_mode)) {
            const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
            const auto first = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == id; });
            if (first != seen.end()) {
                std::fprintf(stderr, "phonalis-scan: note: %s is the same file as %s: measured once\n",
                             printable(file).c_str(), printable(first->second).c_str());
                continue;
            }
            seen.emplace_back(id, file);
        }
        kept.push_back(file);
    }
    files = std::move(kept);
}

// True without a preset, or when every measured file and the album passed it.
bool allPassed(const Report& report) {
    for (const FileResult& file : report.files) {
        if (const auto verdict = fileVerdict(report, file); verdict && !verdict->pass) {
            return false;
        }
    }
    return report.album == nullptr || !report.preset || albumVerdict(report, *report.album)->pass;
}

// --merge: the saved states named as files, each reported like a measured
// file, and their album.
// Writes what the chosen format prints once every file is done (the whole
// JSON or CSV document, the NDJSON album and summary, the table's album rows)
// and closes standard output; false, with the reason on standard error, when
// the output could not be written.
bool finishOutput(OutputStream& out, const Options& o, const Report& report,
                  std::optional<TablePrinter>& table) {
    if (o.json) {
        out.write(jsonDocument(report));
    } else if (o.csv) {
        out.write(csvDocument(report));
    } else if (o.ndjson) {
        out.write(ndjsonClosing(report));
    } else {
        out.write(table->closing(report.album));
    }
    out.close();
    if (out.failed()) {
        std::fprintf(stderr, "phonalis-scan: cannot write output: %s\n", out.reason().c_str());
        return false;
    }
    return true;
}

// What the outputs after the measurement came to when a signal stopped them:
// "3 of 5 files tagged, 2 normalised copies written".
std::string writtenSummary(const std::vector<FileResult>& results) {
    std::size_t tagged = 0;
    std::size_t tagging = 0;
    std::size_t copied = 0;
    std::size_t copying = 0;
    for (const FileResult& r : results) {
        if (r.tags) {
            ++tagging;
            tagged += r.tags->written ? 1 : 0;
        }
        if (r.normalized) {
            ++copying;
            copied += r.normalized->error.empty() && !r.normalized->interrupted ? 1 : 0;
        }
    }
    std::string text;
    if (tagging != 0) {
        text = std::to_string(tagged) + " of " + std::to_string(tagging) + " files tagged";
    }
    if (copying != 0 || tagging == 0) {
        text += (text.empty() ? "" : ", ") + std::to_string(copied) + " normalised copies written";
    }
    return text;
}

int reportSavedStates(const Options& o, const Preset* preset) {
    std::vector<FileResult> results;
    for (const std::string& path : o.files) {
        results.push_back(readSavedState(path));
    }
    Report report{results, nullptr, o.target, o.maxTruePeak, o.channels};
    report.preset = preset;
    report.albumMode = o.files.size() >= 2;
    std::optional<TablePrinter> table;
    if (!o.json && !o.csv && !o.ndjson) {
        table.emplace(report, o.files);
    }
    OutputStream out(STDOUT_FILENO);
    int status = 0;
    std::vector<const FileResult*> read;
    for (const FileResult& r : results) {
        if (o.ndjson) {
            out.write(ndjsonFileLine(r, report));
        }
        if (!r.ok()) {
            std::fprintf(stderr, "phonalis-scan: %s: %s\n", printable(r.path).c_str(), r.error.c_str());
            status = exitFailedFile;
            continue;
        }
        read.push_back(&r);
        if (table) {
            out.write(table->fileRows(r));
        }
    }
    std::optional<AlbumResult> album;
    if (read.size() >= 2) {
        try {
            album = mergeSavedStates(read);
            report.album = &*album;
        } catch (const std::invalid_argument& e) {
            std::fprintf(stderr, "phonalis-scan: --merge: %s\n", e.what());
            status = exitFailedFile;
        }
    }
    if (!finishOutput(out, o, report, table)) {
        return exitOutputFailed;
    }
    return status != 0 ? status : allPassed(report) ? 0 : exitVerdictFailed;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Measures the loudness of audio files after ITU-R BS.1770 and EBU R 128: integrated loudness, "
                 "loudness range (EBU Tech 3342), maximum momentary and short-term loudness, sample and true "
                 "peak, for each file and for all files together as an album.",
                 "phonalis-scan"};
    Options o;
    addOptions(app, o);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            return app.exit(e);
        }
        return usageError(e.what(), dashHint(app, argc, argv, e.what()));
    }

    if (o.listPresets) {
        OutputStream out(STDOUT_FILENO);
        out.write(presetListing(builtInPresets()));
        out.close();
        return out.failed() ? exitOutputFailed : 0;
    }
    if (o.files.empty()) {
        return usageError("FILE is required");
    }
    try {
        o.reader = readerOptions(o.reading);
    } catch (const std::invalid_argument& e) {
        return usageError(e.what());
    }
    if (o.reading.listTracks) {
        return listTracks(o.files, o.reader.reader, o.json);
    }
    dropRepeatedInputs(o.files);
    std::optional<Preset> chosen;
    if (!o.preset.empty()) {
        const Preset* known = presetNamed(o.preset);
        if (known == nullptr) {
            std::string names;
            for (const Preset& p : builtInPresets()) {
                names += (names.empty() ? "" : ", ") + p.name;
            }
            return usageError("--preset: unknown preset \"" + o.preset + "\"; known: " + names +
                              " (or --preset-file FILE.json)");
        }
        chosen = *known;
    } else if (!o.presetFile.empty()) {
        try {
            chosen = readPresetFile(o.presetFile);
        } catch (const std::invalid_argument& e) {
            return usageError(std::string("--preset-file: ") + e.what());
        }
    }

    std::optional<phonalis::ChannelLayout> layout;
    try {
        if (!o.layout.empty()) {
            layout = phonalis::ChannelLayout::parse(o.layout);
        } else if (o.dualMono) {
            layout = phonalis::ChannelLayout::dualMono();
        }
    } catch (const std::invalid_argument& e) {
        return usageError(std::string("--layout: ") + e.what());
    }

    std::vector<std::string> plots;
    std::vector<std::string> curves;
    std::vector<std::string> states;
    std::vector<PlannedOutput> outputs;
    if (!o.plot.empty()) {
        for (std::size_t i = 0; i < o.files.size(); ++i) {
            plots.push_back(outputPath(o, o.plot, i, ".svg"));
            outputs.push_back({plots.back(), "--plot: the plot of " + printable(o.files[i])});
        }
    }
    if (!o.curveCsv.empty()) {
        for (std::size_t i = 0; i < o.files.size(); ++i) {
            curves.push_back(outputPath(o, o.curveCsv, i, ".csv"));
            outputs.push_back({curves.back(), "--curve-csv: the curves of " + printable(o.files[i])});
        }
    }
    if (!o.report.empty()) {
        std::error_code ec;
        if (std::filesystem::is_directory(o.report, ec)) {
            return usageError("--report: " + o.report + " is a folder (name the report's file, e.g. qc.html)");
        }
        outputs.push_back({o.report, "--report: the report"});
    }
    if (!o.saveState.empty()) {
        std::error_code ec;
        std::filesystem::create_directory(o.saveState, ec);
        if (ec || !std::filesystem::is_directory(o.saveState)) {
            std::fprintf(stderr, "phonalis-scan: --save-state: cannot create the folder %s: %s\n",
                         printable(o.saveState).c_str(), ec ? ec.message().c_str() : "a file of that name exists");
            return exitOutputFailed;
        }
        for (std::size_t i = 0; i < o.files.size(); ++i) {
            states.push_back(statePathFor(o.saveState, o.files[i]));
            outputs.push_back({states.back(), "--save-state: the state of " + printable(o.files[i])});
        }
    }
    std::optional<NormalizePlan> copies;
    try {
        copies = planNormalizedCopies(o.normalize, o.files, chosen ? &*chosen : nullptr,
                                      app.count("--max-true-peak") != 0 ? std::optional(o.maxTruePeak) : std::nullopt,
                                      o.noTruePeak, o.reader, outputs);
    } catch (const std::invalid_argument& e) {
        return usageError(e.what());
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "phonalis-scan: %s\n", e.what());
        return exitOutputFailed;
    }
    if (const std::string clash = findOutputClash(o.files, outputs); !clash.empty()) {
        return usageError(clash);
    }
    if (!o.force) {
        for (std::size_t i = 0; copies && i < copies->outputs.size(); ++i) {
            struct stat st {};
            if (lstat(copies->outputs[i].c_str(), &st) == 0) {
                return usageError("--output-dir: " + copies->outputs[i] +
                                  " exists and is not this run's copy of " + o.files[i] + " (--force replaces it)");
            }
        }
        for (std::size_t i = 0; i < states.size(); ++i) {
            if (const std::string foreign = foreignState(states[i], o.files[i]); !foreign.empty()) {
                return usageError("--save-state: " + foreign + " (--force replaces it)");
            }
        }
    }
    if (o.tags.tag && std::find(o.files.begin(), o.files.end(), "-") != o.files.end()) {
        return usageError("--tag cannot tag standard input: name the file");
    }
    if (o.merge) {
        return reportSavedStates(o, chosen ? &*chosen : nullptr);
    }
    installInterruptHandler();

    const std::size_t count = o.files.size();
    std::vector<std::uintmax_t> bytes(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(o.files[i], ec);
        bytes[i] = ec ? 0 : size;
    }
    Progress progress(!o.quiet && isatty(STDERR_FILENO) != 0, o.files, bytes);

    std::vector<FileResult> results;
    Report report{results, nullptr, o.target, o.maxTruePeak, o.channels};
    report.preset = chosen ? &*chosen : nullptr;
    report.albumMode = count >= 2;
    std::optional<TablePrinter> table;
    if (!o.json && !o.csv && !o.ndjson) {
        table.emplace(report, o.files);
    }
    OutputStream out(STDOUT_FILENO);
    int status = 0;
    bool stuck = false;
    results = measureAll(o, layout, progress, [&](std::size_t, FileResult& r) {
        progress.interject([&] {
            if (!r.ok()) {
                std::fprintf(stderr, "phonalis-scan: %s: %s\n", printable(r.path).c_str(), r.error.c_str());
                status = exitFailedFile;
            } else if (table) {
                out.write(table->fileRows(r));
            }
            if (o.ndjson) {
                out.write(ndjsonFileLine(r, report));
            }
        });
    }, stuck);
    progress.stop();

    // Plots and states once every file is done, and none after an interrupt.
    bool outputFailed = false;
    for (std::size_t i = 0; i < results.size() && !interruptRequested().load(); ++i) {
        FileResult& r = results[i];
        if (!r.ok()) {
            continue;
        }
        if (!plots.empty()) {
            try {
                OutputFile file(plots[i]);
                file.write(plotDocument(r, o.target));
                file.commit();
                r.plotPath = plots[i];
                if (o.ndjson) {
                    out.write(ndjsonPlotLine(r));
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "phonalis-scan: %s: cannot write plot %s: %s\n", printable(r.path).c_str(),
                             printable(plots[i]).c_str(), e.what());
                outputFailed = true;
            }
        }
        if (!curves.empty()) {
            try {
                OutputFile file(curves[i]);
                file.write(curveCsvDocument(r));
                file.commit();
                r.curvePath = curves[i];
                if (o.ndjson) {
                    out.write(ndjsonCurveLine(r));
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "phonalis-scan: %s: cannot write curves %s: %s\n", printable(r.path).c_str(),
                             printable(curves[i]).c_str(), e.what());
                outputFailed = true;
            }
        }
        if (o.report.empty()) {
            r.loudness.curves.reset();  // written: no longer needed
        }
        if (!states.empty()) {
            try {
                const std::vector<std::uint8_t> bytes = stateBytes(r);
                const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                OutputFile file(states[i]);
                file.write(text);
                // Read back: the bytes on the disk, and a state they make.
                const std::string back = file.readBack();
                if (back != text) {
                    throw std::runtime_error("the state read back differs from the state written");
                }
                (void)phonalis::MeterState::fromBytes(bytes);
                file.commit();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "phonalis-scan: %s: cannot write state %s: %s\n", printable(r.path).c_str(),
                             printable(states[i]).c_str(), e.what());
                outputFailed = true;
            }
        }
    }
    report.interrupted = interruptRequested().load();

    std::vector<const FileResult*> measured;
    for (const FileResult& r : results) {
        if (r.ok()) {
            measured.push_back(&r);
        }
    }
    std::optional<AlbumResult> album;
    if (measured.size() >= 2 && !report.interrupted) {
        album = measureAlbum(measured);
        report.album = &*album;
    }
    if (o.tags.tag && !report.interrupted) {
        writeLoudnessTags(o.tags, results, report.album,
                          o.jobs != 0 ? o.jobs : std::max(1u, std::thread::hardware_concurrency()));
        for (const FileResult& r : results) {
            if (r.tags && !r.tags->error.empty()) {
                std::fprintf(stderr, "phonalis-scan: %s: %s%s\n", printable(r.path).c_str(),
                             r.tags->written ? "" : "not tagged: ", r.tags->error.c_str());
                outputFailed = true;
            } else if (r.tags && !r.tags->note.empty()) {
                std::fprintf(stderr, "phonalis-scan: %s: note: not tagged: %s\n", printable(r.path).c_str(),
                             r.tags->note.c_str());
            }
            out.write(table ? table->tagRows(r) : o.ndjson && r.tags ? ndjsonTagLine(r) : "");
        }
    }
    if (copies && !interruptRequested().load()) {
        writeNormalizedCopies(*copies, results, report.album, layout);
        for (const FileResult& r : results) {
            if (r.normalized && !r.normalized->error.empty()) {
                std::fprintf(stderr, "phonalis-scan: %s: normalised copy %s not written: %s\n",
                             printable(r.path).c_str(), printable(r.normalized->path).c_str(),
                             r.normalized->error.c_str());
                outputFailed = true;
            }
            out.write(table ? table->copyRows(r) : o.ndjson && r.normalized ? ndjsonCopyLine(r, report) : "");
        }
    }
    // The report last, so that its checksums are of the files as the run leaves them.
    if (!o.report.empty() && !interruptRequested().load()) {
        try {
            writeQcReport(o.report, report, shellCommandLine(argc, argv),
                          o.jobs != 0 ? o.jobs : std::max(1u, std::thread::hardware_concurrency()));
        } catch (const phonalis::MeasurementStopped&) {
        } catch (const std::exception& e) {
            std::fprintf(stderr, "phonalis-scan: cannot write report %s: %s\n", printable(o.report).c_str(), e.what());
            outputFailed = true;
        }
    }
    // A signal during the tags, the copies or the report: what was written is reported.
    report.interrupted = interruptRequested().load();
    if (!finishOutput(out, o, report, table)) {
        outputFailed = true;
    }
    if (report.interrupted) {
        if (measured.size() < count) {
            std::fprintf(stderr, "phonalis-scan: interrupted: %zu of %zu files measured\n", measured.size(),
                         count);
        } else {
            std::fprintf(stderr, "phonalis-scan: interrupted: %s\n", writtenSummary(results).c_str());
        }
        std::fflush(stderr);
        // Without unwinding: a worker may still wait for input.
        std::_Exit(interruptedStatus());
    }
    if (outputFailed) {
        return exitOutputFailed;
    }
    return status != 0 ? status : allPassed(report) ? 0 : exitVerdictFailed;
}
