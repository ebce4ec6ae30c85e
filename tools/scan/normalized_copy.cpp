/*
 * Plans and writes the normalised copies of measured files. planNormalizedCopies checks the
 * options, settles target and ceiling, creates the folder and fixes one reader and one output path
 * per input. writeNormalizedCopy then makes one copy from a file's result, and
 * writeNormalizedCopies goes over all results as a batch, passing on copies that were written
 * ahead. The plan's lists and the results share one index, so they must keep the order of the
 * input files. A copy that fails or is interrupted says so in its NormalizedCopy and does not stop
 * the others.
 */
#include "normalized_copy.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <utility>

#include <phonalis/batch.hpp>
#include <phonalis/file_transaction.hpp>
#include <phonalis/normalised_copy.hpp>

#include "interrupt.hpp"
#include "names.hpp"
#include "report.hpp"

namespace phonalis::scan {

namespace {

// Copies written at once, at most (the slots FileTransaction keeps for the
// temporaries a last signal removes are 32: tags take the other half).
constexpr std::ptrdiff_t maxCopiesAtOnce = 16;

// The library's options for the copy of `file`.
CopyOptions copyOptions(const NormalizePlan& plan, const FileResult& file, const AlbumResult* album,
                        const std::optional<ChannelLayout>& layout) {
    // The options point into `file` and `album` and do not own them, so both must outlive the
    // write and stay unchanged during it.
    CopyOptions o;
    o.targetLufs = plan.target;
    o.ceilingDbtp = plan.ceiling;
    o.measured = &file.loudness;
    o.album = album != nullptr ? &album->loudness : nullptr;
    o.limiter = plan.limit;
    o.maxReductionDb = plan.maxLimitingDb;
    // The reader and tracks come from the measurement, so that a copy decoded again takes the same
    // audio that the gain was worked out for.
    o.reader = ReaderOptions{file.reader, file.tracks, nullptr};
    o.layout = file.layout;
    // Roles are set only when the user asked for a layout; otherwise they stay at the library's
    // default.
    if (layout) {
        o.roles = layout->roles();
    }
    o.containerFormat = plan.containerFormat;
    // Empty when the file did not fit in the memory budget.
    o.samples = &file.samples;
    o.cancel = &writeCancelRequested();
    return o;
}

// Runs only once the write has returned, so a copy that failed keeps the defaults in these fields.
// The path, error and interrupted flag are left to writeNormalizedCopy.
void describe(NormalizedCopy& copy, const NormalisedCopy& written) {
    copy.gainDb = written.gainDb;
    copy.wantedDb = written.wantedDb;
    copy.limited = written.limited;
    copy.albumGain = written.albumGain;
    copy.decodedAgain = written.decodedAgain;
    copy.limiter = written.limiter;
    copy.limiterStatistics = written.limiterStatistics;
    copy.limiterPasses = written.passes;
    copy.loudness = written.loudness;
    copy.warning = written.warning;
}

}  // namespace

// The options are bound to the fields of `o` by reference, so `o` has to live until the command
// line has been parsed.
void addNormalizeOptions(CLI::App& app, NormalizeOptions& o) {
    app.add_option("--normalize-to", o.target,
                   "With --output-dir: write a copy of each file gained to this integrated loudness, "
                   "e.g. --normalize-to -16 (default with --preset: its target)")
        ->type_name("LUFS")
        ->check(CLI::Range(-70.0, 0.0));
    // CLI11 looks up the excluded option by name at once, so --merge must have been added to the
    // app before this call.
    app.add_option("--output-dir", o.outputDir,
                   "Folder for the normalised copies (created if missing): DIR/NAME of each input, in its "
                   "format and sample format (files read through GStreamer as FLAC: see --copy-format), the "
                   "gain lowered where the true peak would pass --max-true-peak")
        ->type_name("DIR")
        ->excludes("--merge");
    app.add_flag("--album-gain", o.albumGain,
                 "With --output-dir: one gain for every file, the one that brings the album to the target");
    app.add_option("--copy-memory", o.memoryMib,
                   "With --output-dir: keep up to this much decoded audio in memory for the copies, so that "
                   "each input is decoded once; a file beyond it is decoded again for its copy")
        ->type_name("MiB")
        ->capture_default_str()
        ->check(CLI::Range(0u, 1u << 20));
    app.add_option("--copy-format", o.copyFormat,
                   "With --output-dir: the format of the copies of files read through GStreamer (MP4, MXF, ...): "
                   "24-bit flac (the default) or wav, named after the input with that extension and keeping the "
                   "layout measured; files libsndfile reads are copied in their own format")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"flac", "wav"}));
    // The pointer is kept so that --max-limiting can require this flag below.
    auto* limit = app.add_flag("--limit", o.limit,
                               "With --output-dir: reach the target through a true-peak limiter at the ceiling "
                               "instead of lowering the gain (the gain found in passes of limiting and measuring, "
                               "the copy written once); a copy that would need more than --max-limiting is refused");
    app.add_option("--max-limiting", o.maxLimitingDb,
                   "With --limit: the most gain reduction the limiter may apply, from 0 to 60 dB; beyond it the "
                   "programme should be remixed rather than limited")
        ->type_name("DB")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 60.0))
        ->needs(limit);
}

// Checks the options before it touches the disk, so that a usage error leaves no new folder
// behind. The result is empty when no copies were asked for.
std::optional<NormalizePlan> planNormalizedCopies(const NormalizeOptions& o, const std::vector<std::string>& files,
                                                  const Preset* preset, std::optional<double> maxTruePeak,
                                                  bool noTruePeak, const ReaderOptions& reader,
                                                  std::vector<PlannedOutput>& planned) {
    if (o.outputDir.empty()) {
        // The message names the first option found in the order of the conditional below, even if
        // several were given. --max-limiting needs no test here, as it already requires --limit.
        if (o.target || o.albumGain || !o.copyFormat.empty() || o.limit) {
            throw std::invalid_argument(std::string(o.target       ? "--normalize-to"
                                                    : o.albumGain  ? "--album-gain"
                                                    : o.limit      ? "--limit"
                                                                   : "--copy-format") +
                                        " needs --output-dir DIR for the copies");
        }
        return std::nullopt;
    }
    NormalizePlan plan;
    plan.albumGain = o.albumGain;
    const bool wav = o.copyFormat == "wav";
    plan.containerFormat = wav ? CopyFormat::Wav : CopyFormat::Flac;
    plan.limit = o.limit;
    plan.maxLimitingDb = o.maxLimitingDb;
    // An explicit target comes first, then the preset's own, then the middle of its permitted
    // range: a preset allowing -24 to -22 LUFS gives -23.
    if (o.target) {
        plan.target = *o.target;
    } else if (preset != nullptr && preset->target) {
        plan.target = *preset->target;
    } else if (preset != nullptr && preset->minIntegrated && preset->maxIntegrated) {
        plan.target = (*preset->minIntegrated + *preset->maxIntegrated) / 2.0;
    } else {
        throw std::invalid_argument("--output-dir needs --normalize-to LUFS or a --preset with a target");
    }
    // The same order for the ceiling: the option, then the preset, then -1 dBTP.
    plan.ceiling = maxTruePeak ? *maxTruePeak : preset != nullptr && preset->maxTruePeak ? *preset->maxTruePeak : -1.0;
    if (plan.ceiling > 0.0) {
        throw std::invalid_argument("--max-true-peak: a normalised copy needs a ceiling of at most 0 dBTP, not " +
                                    oneDecimal(plan.ceiling));
    }
    // The gain is held back by the true peak, which is NaN when it was not measured.
    if (noTruePeak) {
        throw std::invalid_argument("--output-dir needs the true peak: leave out --no-true-peak");
    }
    for (const std::string& file : files) {
        if (file == "-") {
            throw std::invalid_argument("--output-dir cannot copy standard input: name the file");
        }
    }
    std::error_code ec;
    // A folder that already exists is no error here. The second test catches a path that exists
    // but is something else.
    std::filesystem::create_directories(o.outputDir, ec);
    if (ec || !std::filesystem::is_directory(o.outputDir)) {
        throw std::runtime_error("--output-dir: cannot create the folder " + printable(o.outputDir) + ": " +
                                 (ec ? ec.message() : std::string("a file of that name exists")));
    }
    // Readers and outputs grow together, so index i of both belongs to files[i].
    for (const std::string& file : files) {
        plan.readers.push_back(readerFor(file, reader));
        // Only the last part of the path is kept, so inputs of the same name in different folders
        // plan the same output; both are listed in `planned`.
        std::filesystem::path name = std::filesystem::path(file).filename();
        if (plan.readers.back() == ReaderChoice::GStreamer) {
            // The new extension can be longer than the old one: a 255-byte name ending in ".mp4"
            // has a stem of 251 bytes, which with ".flac" makes 256, so the stem is cut to 250 or
            // a little less.
            name = fittedName(name.stem().string(), wav ? ".wav" : ".flac");
        }
        plan.outputs.push_back((std::filesystem::path(o.outputDir) / name).string());
        planned.push_back({plan.outputs.back(), "--output-dir: the normalised copy of " + printable(file)});
    }
    return plan;
}

// With one gain for the album every file must be measured first; otherwise a copy needs nothing
// but its own file's figures.
bool copiesFollowMeasurement(const NormalizePlan& plan) { return !plan.albumGain; }

// Reports failures in the returned copy and empties file.samples whatever the outcome, so a second
// call for the same file would find no decoded audio in memory.
NormalizedCopy writeNormalizedCopy(const NormalizePlan& plan, std::size_t index, FileResult& file,
                                   const AlbumResult* album, const std::optional<ChannelLayout>& layout) {
    NormalizedCopy copy;
    copy.path = plan.outputs[index];
    // Every temporary of a copy under way has a slot that the last signal's
    // handler clears (FileTransaction): never more copies at once than that.
    // The request to stop is looked at again once a slot is free, so that
    // copies waiting for one when the first signal comes do not start.
    static std::counting_semaphore<maxCopiesAtOnce> slots(maxCopiesAtOnce);
    // True means that a slot is held and must be released; on false none is held, which is why the
    // release below stands only in the other branch.
    const auto start = [] {
        if (interruptRequested().load()) {
            return false;
        }
        slots.acquire();
        if (interruptRequested().load()) {
            slots.release();
            return false;
        }
        return true;
    };
    if (!start()) {
        copy.interrupted = true;
    } else {
        try {
            // The extension of the output was chosen from the planned reader. Another reader now
            // could put a different format under that name.
            if (file.reader != plan.readers[index]) {
                throw std::runtime_error(std::string("it was read through ") + std::string(readerName(file.reader)) +
                                         ", not " + std::string(readerName(plan.readers[index])) +
                                         " as when the scan began: has it changed?");
            }
            // The album is passed on only for album gain; otherwise it is ignored even when the
            // caller has one.
            describe(copy, writeNormalisedCopy(file.path, copy.path,
                                               copyOptions(plan, file, plan.albumGain ? album : nullptr, layout)));
        } catch (const WriteCancelled&) {
            copy.interrupted = true;
        } catch (const MeasurementStopped&) {
            copy.interrupted = true;
        } catch (const LimitingRefused& e) {
            copy.error = std::string(e.what()) + ": lower the target, raise --max-limiting, or remix";
        } catch (const std::exception& e) {
            copy.error = e.what();
        }
        // Comes after the handlers, so a failed copy frees its slot too. Leaving the block earlier
        // would lose the slot for the rest of the run.
        slots.release();
    }
    // Done with: the memory goes back (assigning {} would keep the capacity).
    std::vector<SampleBlock>().swap(file.samples);
    return copy;
}

void writeNormalizedCopies(const NormalizePlan& plan, std::vector<FileResult>& results,
                           std::vector<std::optional<NormalizedCopy>>& ahead, const AlbumResult* album,
                           const std::optional<ChannelLayout>& layout, unsigned jobs,
                           const std::function<void(FileResult&)>& written) {
    // Once a signal came, no copy begins: those written ahead are still reported.
    const bool begin = !interruptRequested().load();
    BatchOptions batch;
    // A job count of 0 still gives one worker.
    batch.workers = std::max(jobs, 1u);
    batch.stop = &interruptRequested();
    runBatch<std::optional<NormalizedCopy>>(
        results.size(), batch,
        [&](std::size_t i, const BatchWorker&) -> std::optional<NormalizedCopy> {
            // Looked at before anything else, so a copy already written is reported even after a
            // signal. Its contents are moved out, so `ahead` is used up by this call.
            if (ahead[i]) {
                return std::move(ahead[i]);
            }
            // No copy is not an error: the result goes on without one, and its own error, if any,
            // already tells why.
            if (!results[i].ok() || !begin) {
                return std::nullopt;
            }
            return writeNormalizedCopy(plan, i, results[i], album, layout);
        },
        [&](std::size_t i, std::optional<NormalizedCopy>&& copy) {
            if (copy) {
                results[i].normalized = std::move(*copy);
            }
            // Called with or without a copy, so that files that failed to measure are handed on as
            // well.
            written(results[i]);
        });
}

}  // namespace phonalis::scan
