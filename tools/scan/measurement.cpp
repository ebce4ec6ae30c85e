/*
 * Measures files one by one or as a batch and turns every outcome into a FileResult. measureFiles
 * gives each batch worker its own copy of the settings and calls measureFile, which calls measure
 * and translates its exceptions into error, truncated or interrupted. measure sets up hooks that
 * report progress, take the digest and keep decoded blocks while the library reads the file. The
 * keep budget is one atomic counter shared by the files being measured, so whatever a file takes
 * from it and does not keep has to be given back.
 */
#include "measurement.hpp"

#include <phonalis/batch.hpp>
#include <phonalis/file_measurement.hpp>
#include <phonalis/meter_state.hpp>

#include <exception>
#include <new>
#include <stdexcept>
#include <utility>
#include <variant>

namespace phonalis::scan {

namespace {

// Refuses a file whose channel count is not the one of the layout asked for.
void requireLayoutFits(const ChannelLayout& layout, const AudioReader& reader) {
    if (layout.channels() == reader.channels()) {
        return;
    }
    const std::string files = std::to_string(reader.channels()) + (reader.channels() == 1 ? " channel" : " channels");
    // Dual mono is told from other layouts by its name, so that the message speaks of the option
    // the user gave.
    if (layout.name() == ChannelLayout::dualMono().name()) {
        throw std::invalid_argument("--dual-mono is for mono files; this one has " + files);
    }
    throw std::invalid_argument("--layout " + layout.name() + " has " + std::to_string(layout.channels()) +
                                (layout.channels() == 1 ? " channel" : " channels") + ", the file " + files);
}

// Fills `result` only as far as it gets and lets exceptions through; measureFile sorts them and
// clears what a failed file left behind.
void measure(FileResult& result, std::size_t index, const MeasureSettings& settings, Progress& progress) {
    ProgrammeOptions options;
    options.truePeak = settings.truePeak;
    options.curves = settings.keepCurve;
    options.curveHopMs = settings.curveHopMs;
    options.multithreaded = settings.multithreaded;
    if (settings.layout) {
        options.roles = settings.layout->roles();
    }
    std::optional<AudioDigest> digest;
    // Set by the opened hook and read by the decoded hook, so the file has to be opened before its
    // first block arrives.
    int channels = 0;
    if (settings.digest) {
        digest.emplace();
    }
    FileMeasurementHooks hooks;
    hooks.stop = settings.stop;
    hooks.decodeAhead = settings.decodeAhead;
    hooks.reader = settings.reader;
    hooks.recycler = settings.recycler;
    hooks.opened = [&](const AudioReader& reader) {
        if (settings.layout) {
            requireLayoutFits(*settings.layout, reader);
        }
        channels = reader.channels();
        progress.begin(index, reader.frames());
    };
    hooks.measured = [&](std::uint64_t frames) { progress.advance(index, frames); };
    std::int64_t kept = 0;
    bool keeping = settings.keepBudget != nullptr;
    // Without a budget or a digest the decoded hook stays unset, as nobody needs the blocks.
    if (keeping || digest) {
        hooks.decoded = [&](const SampleBlock& block) {
            if (digest) {
                digest->add(block, channels);
            }
            if (!keeping) {
                return;
            }
            const std::int64_t bytes = heldBytes(block);
            // fetch_sub returns the balance before the subtraction. With 100 bytes left, 50
            // already kept and a block of 120, it returns 100 and leaves -20; adding back 120 + 50
            // gives 150, as if this file had taken nothing. Taking first and testing afterwards
            // keeps two threads from spending the same bytes.
            if (settings.keepBudget->fetch_sub(bytes) < bytes) {
                settings.keepBudget->fetch_add(bytes + kept);
                result.samples = std::vector<SampleBlock>();
                // The file is not kept in part: later blocks are still digested but no longer
                // stored, even if other files free some budget.
                keeping = false;
                return;
            }
            kept += bytes;
            result.samples.push_back(block);
        };
    }
    FileMeasurement file = measureAudioFile(result.path, std::move(options), hooks);
    result.container = std::move(file.container);
    result.encoding = std::move(file.encoding);
    result.reader = file.reader;
    result.tracks = std::move(file.tracks);
    result.ownLayout = file.layout;
    // A layout asked for wins over the file's own, which stays in ownLayout; the labels follow the
    // one chosen.
    result.layout = settings.layout ? *settings.layout : file.layout;
    result.labels = result.layout->shortNames();
    result.loudness = std::move(file.result);
    // What the album and a saved state need of the file; its meter goes.
    result.state.emplace(MeterState::fromProgramme(file.programme));
    // Reached only when the whole file was measured, so a digest of part of a file is not handed
    // on.
    result.digest = std::move(digest);
}

}  // namespace

// Counts the values in use and not the vector's capacity: 4096 stereo frames of 16 bits are 16384
// bytes. Taking from the budget and giving back both use this figure, so they cancel out.
std::int64_t heldBytes(const SampleBlock& block) {
    return static_cast<std::int64_t>(
        std::visit([](const auto& v) { return v.size() * sizeof(v[0]); }, block.samples));
}

std::int64_t heldBytes(const std::vector<SampleBlock>& blocks) {
    std::int64_t held = 0;
    for (const SampleBlock& block : blocks) {
        held += heldBytes(block);
    }
    return held;
}

// The order of the handlers matters: std::bad_alloc derives from std::exception and would not be
// reached after it.
FileResult measureFile(const std::string& path, std::size_t index, const MeasureSettings& settings,
                       Progress& progress) {
    FileResult result;
    result.path = path;
    try {
        measure(result, index, settings, progress);
    } catch (const MeasurementStopped&) {
        result.interrupted = true;
    } catch (const TruncatedAudioError& e) {
        result.error = e.what();
        result.truncated = true;
    } catch (const std::bad_alloc&) {
        result.error = "out of memory";
    } catch (const std::exception& e) {
        result.error = e.what();
    }
    // A read that the signal cut short ends the file early or fails: a file
    // still being measured when the request came is unfinished either way.
    if (settings.stop != nullptr && settings.stop->load()) {
        result.interrupted = true;
        result.error.clear();
        result.truncated = false;
    }
    if (!result.ok()) {
        // What a file that will not be copied kept goes back to the budget.
        if (settings.keepBudget != nullptr) {
            // A file that overran the budget has already returned its share and emptied its
            // samples, so this adds 0 for it and nothing is returned twice.
            settings.keepBudget->fetch_add(heldBytes(result.samples));
        }
        result.samples = std::vector<SampleBlock>();
        result.state.reset();
        result.loudness = {};
    }
    // Runs for failed and interrupted files too, since their exceptions were caught above.
    progress.end(index);
    return result;
}

void measureFiles(const std::vector<std::string>& files, const MeasureSettings& settings, unsigned jobs,
                  Progress& progress, std::vector<FileResult>& results,
                  const std::function<void(FileResult&)>& arrived,
                  const std::function<void(std::size_t, FileResult&)>& measured) {
    BatchOptions batch;
    batch.workers = jobs;
    batch.stop = settings.stop;
    runBatch<FileResult>(
        files.size(), batch,
        [&](std::size_t i, const BatchWorker& worker) {
            if (worker.stop->load()) {
                FileResult unstarted;
                // Even a file that was not started carries its path, so that its entry in
                // `results` can be named.
                unstarted.path = files[i];
                unstarted.interrupted = true;
                return unstarted;
            }
            // The stop flag and the recycler belong to the worker, so they go into a copy and the
            // shared settings stay unchanged.
            MeasureSettings mine = settings;
            mine.stop = worker.stop;
            mine.recycler = worker.recycler;
            FileResult result = measureFile(files[i], i, mine, progress);
            // Called while the result is still local to this worker; it moves into `results` only
            // afterwards, so the callback must not keep a reference to it.
            if (measured && result.ok()) {
                measured(i, result);
            }
            return result;
        },
        [&](std::size_t i, FileResult&& result) {
            results[i] = std::move(result);
            // A file the signal left unfinished is no failure: it is reported as interrupted.
            if (!results[i].interrupted) {
                arrived(results[i]);
            }
        });
}

}  // namespace phonalis::scan
