#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "progress.hpp"
#include "results.hpp"

namespace phonalis::scan {

struct MeasureSettings {
    bool multithreaded = false;  // feed the meter through its worker pool
    bool truePeak = true;        // false: no oversampling, true peaks come back as NaN
    bool keepCurve = false;      // keep the loudness curves for a plot or a curve CSV
    std::uint64_t curveHopMs = 100;
    // For normalised copies: keep the decoded blocks in FileResult::samples
    // while *keepBudget (bytes, shared by every file) allows; a file that
    // does not fit gives back what it took and keeps nothing.
    std::atomic<std::int64_t>* keepBudget = nullptr;
    // For --tag: take the digest of the decoded samples (FileResult::digest).
    bool digest = false;
    // --reader, --track and --tracks (the stop flag is `stop` below).
    ReaderOptions reader{ReaderChoice::Auto, {}, nullptr};
    // --layout or --dual-mono: the roles of every file instead of its own.
    std::optional<ChannelLayout> layout;
    // Read between blocks: once true, the file is left unfinished (interrupted).
    const std::atomic<bool>* stop = nullptr;
    // Decode each file on a thread of its own a few blocks ahead of its
    // measurement (where the jobs leave cores for it: decodeAheadPays).
    bool decodeAhead = true;
    // The memory the last file's programme handed on, for this one
    // (FileMeasurementHooks::recycler): the batch worker's.
    ProgrammeRecycler* recycler = nullptr;
};

// Measures one file as a programme (phonalis::measureAudioFile), decoding on a
// thread of its own a few blocks ahead of the measurement when the settings
// say so. Never throws: a
// file that cannot be measured comes back with its error: one that cannot be
// read, a sample rate at which the K-weighting filter is unstable, a NaN or
// infinite sample ("NaN or infinite sample at 12.345 s (frame 592560)"), a
// layout whose channel count is not the file's.
// The bytes decoded blocks hold, as the memory budget counts them.
std::int64_t heldBytes(const SampleBlock& block);
std::int64_t heldBytes(const std::vector<SampleBlock>& blocks);

FileResult measureFile(const std::string& path, std::size_t index, const MeasureSettings& settings,
                       Progress& progress);

// Measures every file, `jobs` at a time, on the library's batch runner, into
// results[i] (sized for every file), and hands each to `arrived` on this
// thread in input order, as soon as it and every one before it are done.
// Once *settings.stop is set no further file is started and those being
// measured stop at their next block (a stream that sends nothing within
// about 100 ms); every worker has ended when this returns. The files that
// did finish are still handed out, in order; the others come back
// `interrupted`, and are not handed out. `measured`, when given, is called
// for each file measured, on the thread that measured it, before the file is
// handed out (for the work that follows a file's own figures at once).
void measureFiles(const std::vector<std::string>& files, const MeasureSettings& settings, unsigned jobs,
                  Progress& progress, std::vector<FileResult>& results,
                  const std::function<void(FileResult&)>& arrived,
                  const std::function<void(std::size_t, FileResult&)>& measured = {});

}  // namespace phonalis::scan
