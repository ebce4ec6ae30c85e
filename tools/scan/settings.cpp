/*
 * Turns a command line into one Settings value or ends in an exception. addOptions binds each
 * option to a field or local variable, the parser fills them, and parseSettings then checks what
 * the parser cannot: the reader choice, the preset and the layout, in that order, with early
 * returns for the two listing modes. Bad input from these steps becomes a UsageError, which
 * usageError prints with its exit status; help and version leave as EarlyExit. The two job counts
 * are worked out later, on request, from the parsed fields.
 */
#include "settings.hpp"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <thread>

#include <phonalis/limits.hpp>

#include "names.hpp"
#include "qc_report.hpp"

namespace phonalis::scan {

namespace {

constexpr const char* usageLine = "Usage: phonalis-scan [OPTIONS] FILE...";

// Printed by --help after the option list, exactly as typed here, since it is a raw string. Its
// exit statuses 1, 2 and 4 repeat the constants in settings.hpp, so a change to one needs the
// other.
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

// The options into `o`; the preset, the layout and --dual-mono as given,
// into the strings and flag after it.
void addOptions(CLI::App& app, Settings& o, std::string& presetName, std::string& presetFile, std::string& layoutText,
                bool& dualMono) {
    // The parser keeps references to the variables bound here and writes to them only during
    // parse, so `o` and the strings must outlive `app`'s parsing. A variable whose option is
    // absent keeps its value, which is how the defaults in Settings take effect.
    app.add_option("FILE", o.files, "Audio files to measure: WAV, FLAC, Ogg/Vorbis, Opus, MP3, AIFF, ... "
                                    "(whatever libsndfile reads), and through GStreamer MP4, M4A, MOV, MXF, "
                                    "Matroska, WebM, MPEG-TS, ADTS, ...; - reads standard input")
        ->type_name("");
    auto* json = app.add_flag("--json", o.json, "Print JSON with full precision instead of the table");
    // An exclusion works in both directions in CLI11, so naming `json` here also stops --json
    // after --csv. The returned pointers are kept only for such links.
    auto* csv = app.add_flag("--csv", o.csv, "Print CSV (one row per file and the album) with full precision")
                    ->excludes(json);
    app.add_flag("--ndjson", o.ndjson,
                 "Print newline-delimited JSON: one line per file as it is done, then the album and a summary")
        ->excludes(json)
        ->excludes(csv);
    app.add_flag("--channels", o.channels, "Add the sample and true peak of every channel");
    // The optional stays empty without the option, so "no target" differs from a target of 0. A
    // value outside -70 to 0 is refused while parsing.
    app.add_option("--target", o.target,
                   "Add the gain in dB that brings each file and the album to this integrated loudness, "
                   "e.g. --target -23 (EBU R 128) or --target -16 (podcasts)")
        ->type_name("LUFS")
        ->check(CLI::Range(-70.0, 0.0));
    // The default shown in the help is read from `o` at this point, so it follows the initial
    // value in Settings.
    app.add_option("--max-true-peak", o.maxTruePeak,
                   "True-peak ceiling for --target: warn when the gain would push the true peak above it, "
                   "e.g. --max-true-peak -2")
        ->type_name("dBTP")
        ->capture_default_str()
        ->check(CLI::Range(-60.0, 6.0));
    // The range starts at 1, so a `jobs` of 0 can only mean that -j was not given; both job counts
    // rely on that.
    app.add_option("-j,--jobs", o.jobs,
                   "Measure N files at once, each on its own thread, and write up to N tags or normalised "
                   "copies at once (16 at most), e.g. -j 4 "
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
    // The limits in the help text and in the check come from the same two constants, so they
    // cannot drift apart.
    app.add_option("--curve-hop", o.curveHop,
                   "Time between the points of --curve-csv and --plot, from " + std::to_string(minCurveHopMs) +
                       " to " + std::to_string(maxCurveHopMs) + " ms (first point at 400 ms)")
        ->type_name("MS")
        ->capture_default_str()
        ->check(CLI::Range(static_cast<unsigned>(minCurveHopMs), static_cast<unsigned>(maxCurveHopMs)));
    // The layout is taken as plain text and parsed later in parseSettings, where a bad one gets
    // its own message. The pointer is kept for the exclusions of --dual-mono and --merge.
    auto* layout = app.add_option("--layout", layoutText,
                                  "Channel layout of every file instead of its own: a name (5.1, 7.1.4, 0+5+0, ...) "
                                  "or comma-separated BS.2051 labels, e.g. --layout M+030,M-030,M+110,M-110")
                       ->type_name("NAME|LABELS");
    // Excluded with --layout because both end up in the same field, `o.layout`.
    app.add_flag("--dual-mono", dualMono,
                 "Measure mono files as one channel heard on two loudspeakers (weight 2, +3.01 LU)")
        ->excludes(layout);
    auto* save = app.add_option("--save-state", o.saveState,
                                "Also write the measurement state of each file to DIR/NAME.phst (the folder is "
                                "created if missing), for a later --merge")
                     ->type_name("DIR");
    // Options excluded by name must already have been added, or CLI11 throws while the options are
    // being set up. This block therefore has to stay below --dual-mono, --plot, --curve-csv,
    // --report and --no-true-peak.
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
    // The name goes to a local string, not into `o`; chosenPreset looks it up after parsing.
    auto* preset = app.add_option("--preset", presetName,
                                  "Check every file and the album against delivery limits and give a "
                                  "verdict, e.g. --preset ebu-r128 (see --list-presets)")
                       ->type_name("NAME");
    app.add_option("--preset-file", presetFile,
                   "Like --preset, with house limits from a JSON file: {\"name\": ..., "
                   "\"integrated_lufs\": -24, \"tolerance_lu\": 1, \"max_true_peak_dbtp\": -2, ...}")
        ->type_name("FILE.json")
        ->excludes(preset);
    app.add_flag("--list-presets", o.listPresets, "List the presets with their limits and sources and exit");
    app.add_flag("-q,--quiet", o.quiet, "No progress bar on standard error");
    app.add_flag("--force", o.force,
                 "Replace existing files in --output-dir, and states in --save-state DIR that another input "
                 "(or an unknown one) left there");
    // The version flag makes parse throw with exit code 0, as --help does, so parseSettings
    // handles both in one branch.
    app.set_version_flag("--version", std::string("phonalis-scan ") + PHONALIS_SCAN_VERSION,
                         "Print the version and exit");
    addNormalizeOptions(app, o.normalize);
    addTagOptions(app, o.tags);
    addReadingOptions(app, o.reading);
    app.footer(examples);
}

// The preset --preset names or --preset-file holds.
std::optional<Preset> chosenPreset(const std::string& name, const std::string& file) {
    // An empty string means that the option was not given. The parser lets only one of the two
    // options through, so the order of the tests does not decide between them.
    if (!name.empty()) {
        const Preset* known = presetNamed(name);
        if (known == nullptr) {
            std::string names;
            // The error lists the built-in names, separated by commas, so that the user can
            // correct the name without a second run.
            for (const Preset& p : builtInPresets()) {
                names += (names.empty() ? "" : ", ") + p.name;
            }
            throw UsageError("--preset: unknown preset \"" + name + "\"; known: " + names +
                             " (or --preset-file FILE.json)");
        }
        // Returned by value, so the settings hold their own copy and not a pointer into the
        // built-in presets.
        return *known;
    }
    if (!file.empty()) {
        try {
            return readPresetFile(file);
        } catch (const std::invalid_argument& e) {
            // Only invalid_argument is turned into bad usage, with the option's name in front;
            // another kind of exception passes through to the caller.
            throw UsageError(std::string("--preset-file: ") + e.what());
        }
    }
    return std::nullopt;
}

// True when `arg` (before any "=value") names one of the options, or starts
// a cluster of short flags with one.
bool knownOption(const CLI::App& app, const std::string& arg) {
    // "--layout=5.1" becomes "--layout"; without an "=" the whole argument is kept, since substr
    // accepts npos as a length.
    std::string name = arg.substr(0, arg.find('='));
    // A single dash followed by more than one character is cut to its first flag: "-j8" is looked
    // up as "-j" and "-take.wav" as "-t". Long names start with two dashes and stay whole.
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
    // Starts at 1 to pass over the program's name. The first argument that earns a hint ends the
    // search.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Everything after "--" was already taken as a file name, so it cannot be what the parser
        // complained about.
        if (arg == "--") {
            break;
        }
        // The size test also passes over a lone "-", which stands for standard input.
        if (arg.size() < 2 || arg[0] != '-' || error.find(arg) == std::string::npos) {
            continue;
        }
        // With "--normalize-to -23" the previous argument is an option that needs a value, so
        // "-23" is skipped. After a flag, which needs none, or after "--option=value", which
        // already has its value, the argument is still examined.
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
        // The printable form is for the message only; stat below needs the argument's own bytes.
        const std::string name = printable(arg);
        struct stat st {};
        // Tested before the option lookup, because a file such as "-j.wav" would otherwise count
        // as the known option "-j" and get no hint.
        if (stat(arg.c_str(), &st) == 0) {
            return "phonalis-scan: " + name + " is a file: use -- before file names starting with '-' "
                   "(phonalis-scan -- " + name + ") or write ./" + name + "\n";
        }
        // A known option can appear in the error too, for example one of two that exclude each
        // other. It gets no hint and the search goes on.
        if (!knownOption(app, arg)) {
            return "phonalis-scan: " + name + " is not an option (a file name starting with '-' goes after --)\n";
        }
    }
    // An empty hint adds nothing to what usageError prints.
    return {};
}

}  // namespace

// -j wins whenever it is given, even with --threads. With 8 hardware threads the result is 8 by
// default, 1 with --threads and 4 with -j 4. hardware_concurrency may return 0 when the count is
// unknown, hence the minimum of 1.
unsigned Settings::measuringJobs() const {
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    return jobs != 0 ? jobs : (threads ? 1u : hardware);
}

// Unlike measuringJobs, this ignores --threads, which only concerns the work within one measured
// file.
unsigned Settings::writingJobs() const { return jobs != 0 ? jobs : std::max(1u, std::thread::hardware_concurrency()); }

// The order of the steps matters: each listing mode returns as soon as it has what it needs, so
// that it does not demand arguments it will not use.
Settings parseSettings(int argc, char** argv) {
    CLI::App app{"Measures the loudness of audio files after ITU-R BS.1770 and EBU R 128: integrated loudness, "
                 "loudness range (EBU Tech 3342), maximum momentary and short-term loudness, sample and true "
                 "peak, for each file and for all files together as an album.",
                 "phonalis-scan"};
    Settings o;
    std::string preset;
    std::string presetFile;
    std::string layout;
    bool dualMono = false;
    addOptions(app, o, preset, presetFile, layout, dualMono);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Exit code 0 marks --help or --version. app.exit prints the text and returns the status,
        // both before the exception leaves, so whoever catches EarlyExit has only to exit with it.
        if (e.get_exit_code() == 0) {
            throw EarlyExit{app.exit(e)};
        }
        // The parser's message is passed twice: as the error itself, and to dashHint, which looks
        // for the arguments it quotes.
        throw UsageError(e.what(), dashHint(app, argc, argv, e.what()));
    }
    // maxTruePeak has a default of -1, so its value alone cannot show whether the user set it; the
    // count can.
    o.maxTruePeakGiven = app.count("--max-true-peak") != 0;
    o.commandLine = shellCommandLine(argc, argv);
    // Returns before the check for files, since listing the presets needs none.
    if (o.listPresets) {
        return o;
    }
    // Checked here and not by marking FILE as required in the parser, which would also refuse
    // --list-presets on its own.
    if (o.files.empty()) {
        throw UsageError("FILE is required");
    }
    try {
        o.reader = readerOptions(o.reading);
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    }
    // Listing tracks needs the files and the reader but measures nothing, so the preset and the
    // layout stay unset.
    if (o.reading.listTracks) {
        return o;
    }
    o.preset = chosenPreset(preset, presetFile);
    try {
        // With neither option `o.layout` stays empty, which means that each file's own layout
        // applies.
        if (!layout.empty()) {
            o.layout = ChannelLayout::parse(layout);
        } else if (dualMono) {
            o.layout = ChannelLayout::dualMono();
        }
    } catch (const std::invalid_argument& e) {
        throw UsageError(std::string("--layout: ") + e.what());
    }
    return o;
}

// Everything goes to standard error, so standard output stays free for results. The hint follows
// directly on the message and brings its own line break, or is empty.
int usageError(const UsageError& error) {
    std::cerr << "phonalis-scan: " << printable(error.what()) << '\n'
              << error.hint() << usageLine << "\nRun with --help for more information.\n";
    return exitUsage;
}

}  // namespace phonalis::scan
