// phonalis-scan: measures the loudness of audio files after ITU-R BS.1770 /
// EBU R 128 (loudness range after EBU Tech 3342) and reports it as a table,
// JSON or CSV, with an album result over all files and optional SVG graphs.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "album.hpp"
#include "audio_reader.hpp"
#include "measurement.hpp"
#include "progress.hpp"
#include "report.hpp"
#include "svg_plot.hpp"

namespace {

using namespace phonalis::scan;

constexpr int exitFailedFile = 1;
constexpr int exitUsage = 2;
constexpr const char* usageLine = "Usage: phonalis-scan [OPTIONS] FILE...";

struct Options {
    std::vector<std::string> files;
    bool json = false;
    bool csv = false;
    bool channels = false;
    std::optional<double> target;
    double maxTruePeak = -1.0;
    unsigned jobs = 0;
    bool threads = false;
    bool noTruePeak = false;
    std::string plot;
    bool quiet = false;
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

Exit status: 0 when every file was measured, 1 when a file could not be
measured (the others still are), 2 for bad usage.)";

void addOptions(CLI::App& app, Options& o) {
    app.add_option("FILE", o.files, "Audio files to measure: WAV, FLAC, Ogg/Vorbis, Opus, MP3, AIFF, ... "
                                    "(whatever libsndfile reads)")
        ->required()
        ->type_name("");
    auto* json = app.add_flag("--json", o.json, "Print JSON with full precision instead of the table");
    app.add_flag("--csv", o.csv, "Print CSV (one row per file and the album) with full precision")->excludes(json);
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
    app.add_flag("-q,--quiet", o.quiet, "No progress bar on standard error");
    app.set_version_flag("--version", std::string("phonalis-scan ") + PHONALIS_SCAN_VERSION,
                         "Print the version and exit");
    app.footer(examples);
}

int usageError(const std::string& message) {
    std::cerr << "phonalis-scan: " << message << '\n' << usageLine << "\nRun with --help for more information.\n";
    return exitUsage;
}

bool sameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec) ||
           std::filesystem::weakly_canonical(a, ec) == std::filesystem::weakly_canonical(b, ec);
}

std::string plotPath(const Options& o, std::size_t index) {
    std::error_code ec;
    if (std::filesystem::is_directory(o.plot, ec)) {
        const std::string stem = std::filesystem::path(o.files[index]).stem().string();
        const std::string name = o.files.size() > 1 ? stem + "-" + std::to_string(index + 1) : stem;
        return (std::filesystem::path(o.plot) / (name + ".svg")).string();
    }
    return plotPathFor(o.plot, index, o.files.size());
}

std::vector<FileResult> measureAll(const Options& o) {
    const std::size_t count = o.files.size();
    std::vector<std::uintmax_t> bytes(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(o.files[i], ec);
        bytes[i] = ec ? 0 : size;
    }
    Progress progress(!o.quiet && isatty(STDERR_FILENO) != 0, o.files, bytes);

    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    unsigned jobs = o.jobs != 0 ? o.jobs : (o.threads ? 1u : hardware);
    jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, count));

    MeasureSettings settings;
    settings.multithreaded = o.threads;
    settings.truePeak = !o.noTruePeak;
    settings.keepCurve = !o.plot.empty();
    std::vector<FileResult> results(count);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < count; i = next++) {
            results[i] = measureFile(o.files[i], i, settings, progress);
        }
    };
    std::vector<std::thread> workers;
    for (unsigned j = 1; j < jobs; ++j) {
        workers.emplace_back(work);
    }
    work();
    for (auto& w : workers) {
        w.join();
    }
    progress.stop();
    return results;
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
        return usageError(e.what());
    }
    if (!o.plot.empty()) {
        for (std::size_t i = 0; i < o.files.size(); ++i) {
            if (sameFile(plotPath(o, i), o.files[i])) {
                return usageError("--plot would overwrite the input " + o.files[i]);
            }
        }
    }

    std::vector<FileResult> results = measureAll(o);

    int status = 0;
    for (const FileResult& r : results) {
        if (!r.ok()) {
            std::cerr << "phonalis-scan: " << r.path << ": " << r.error << '\n';
            status = exitFailedFile;
        }
    }
    if (!o.plot.empty()) {
        for (std::size_t i = 0; i < results.size(); ++i) {
            FileResult& r = results[i];
            if (!r.ok()) {
                continue;
            }
            const std::string path = plotPath(o, i);
            try {
                writePlot(path, r, o.target);
                r.plotPath = path;
            } catch (const std::exception& e) {
                std::cerr << "phonalis-scan: " << r.path << ": " << e.what() << '\n';
                status = exitFailedFile;
            }
        }
    }

    std::vector<const FileResult*> measured;
    for (const FileResult& r : results) {
        if (r.ok()) {
            measured.push_back(&r);
        }
    }
    std::optional<AlbumResult> album;
    if (measured.size() >= 2) {
        album = measureAlbum(measured);
    }

    const Report report{results, album ? &*album : nullptr, o.target, o.maxTruePeak, o.channels};
    if (o.json) {
        writeJson(std::cout, report);
    } else if (o.csv) {
        writeCsv(std::cout, report);
    } else if (!measured.empty()) {
        writeTable(std::cout, report);
    }
    std::cout.flush();
    return std::cout ? status : exitFailedFile;
}
