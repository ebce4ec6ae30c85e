/*
 * Carries a scan through its stages: measuring the files or reading saved states, then the album,
 * the plots, curves and states, the tags, the copies and the exit status. The stages share the
 * results, one per input in input order, and a report that the reporters read. The album stage has
 * to follow the measuring and precede the tags and copies, which use its album and, for the tags,
 * its note of an interruption. Failures are printed where they occur and remembered, so that the
 * other files go on and the last stage can choose one status.
 */
#include "scan.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include <phonalis/file_measurement.hpp>

#include "album.hpp"
#include "interrupt.hpp"
#include "measurement.hpp"
#include "names.hpp"
#include "normalized_copy.hpp"
#include "progress.hpp"
#include "saved_states.hpp"
#include "svg_plot.hpp"
#include "tags.hpp"

namespace phonalis::scan {

namespace {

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
            // A copy with only a warning counts as written; one with an error or stopped by a
            // signal counts only as attempted.
            copied += r.normalized->error.empty() && !r.normalized->interrupted ? 1 : 0;
        }
    }
    std::string text;
    if (tagging != 0) {
        text = std::to_string(tagged) + " of " + std::to_string(tagging) + " files tagged";
    }
    // Without tags the copies are named even at zero, so the text is never empty: no tags and no
    // copies give "0 normalised copies written", while 3 of 5 tagged and no copies give only the
    // tags.
    if (copying != 0 || tagging == 0) {
        text += (text.empty() ? "" : ", ") + std::to_string(copied) + " normalised copies written";
    }
    return text;
}

// True without a preset, or when every measured file and the album passed it.
bool allPassed(const Report& report) {
    for (const FileResult& file : report.files) {
        if (const auto verdict = fileVerdict(report, file); verdict && !verdict->pass) {
            return false;
        }
    }
    // The album and the preset are tested first because the album's verdict is dereferenced.
    return report.album == nullptr || !report.preset || albumVerdict(report, *report.album)->pass;
}

// Writes one output of a measured file through a temporary; false, with the
// reason on standard error, when it could not be written.
template <typename Write>
bool writeOutput(const FileResult& file, const char* what, const std::string& path, Write&& write) {
    // An exception from the writer skips the commit and becomes a message and false, so one failed
    // output does not end the scan.
    try {
        OutputFile output(path);
        write(output);
        output.commit();
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "phonalis-scan: %s: cannot write %s %s: %s\n", printable(file.path).c_str(), what,
                     printable(path).c_str(), e.what());
        return false;
    }
}

}  // namespace

// The results get their full size here and keep it: reporters that hold rows back, and the list of
// measured files, keep pointers to the elements.
Scan::Scan(const Settings& settings, const OutputPlan& plan)
    : settings_(settings),
      plan_(plan),
      results_(settings.files.size()),
      report_{results_, nullptr, settings.target, settings.maxTruePeak, settings.channels},
      out_(STDOUT_FILENO) {
    // Has to be set before the reporters are chosen, as their constructors read the preset to
    // decide whether rows must wait for the album.
    report_.preset = settings.preset ? &*settings.preset : nullptr;
    reporters_ = chooseReporters(settings, report_, out_);
}

void Scan::arrived(const FileResult& file) {
    if (!file.ok()) {
        std::fprintf(stderr, "phonalis-scan: %s: %s\n", printable(file.path).c_str(), file.error.c_str());
        status_ = exitFailedFile;
    }
    for (const auto& reporter : reporters_) {
        reporter->file(file);
    }
}

void Scan::measure() {
    std::vector<std::uintmax_t> bytes;
    for (const std::string& file : settings_.files) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(file, ec);
        // A size that cannot be read, such as that of standard input, counts as 0 for the progress
        // display.
        bytes.push_back(ec ? 0 : size);
    }
    Progress progress(!settings_.quiet && isatty(STDERR_FILENO) != 0, settings_.files, bytes);
    // Mebibytes to bytes: 512 << 20 is 536870912. Atomic because the measuring workers share it.
    std::atomic<std::int64_t> keepBudget{static_cast<std::int64_t>(settings_.normalize.memoryMib) << 20};
    MeasureSettings measuring;
    measuring.multithreaded = settings_.threads;
    measuring.decodeAhead = decodeAheadPays(settings_.measuringJobs());
    measuring.truePeak = !settings_.noTruePeak;
    // Plots, curve files and the QC page all draw on the curves; without one of them they are not
    // kept.
    measuring.keepCurve = !settings_.plot.empty() || !settings_.curveCsv.empty() || !settings_.report.empty();
    measuring.curveHopMs = settings_.curveHop;
    measuring.layout = settings_.layout;
    measuring.reader = settings_.reader;
    measuring.stop = &interruptRequested();
    measuring.keepBudget = plan_.copies ? &keepBudget : nullptr;
    measuring.digest = settings_.tags.tag && !settings_.tags.dryRun;
    // A copy whose gain is its file's own is written as soon as the file is
    // measured, on the same worker: its samples are then held only that long.
    copiesAhead_.assign(plan_.copies ? results_.size() : 0, std::nullopt);
    std::function<void(std::size_t, FileResult&)> copyAhead;
    // A copy written ahead runs on a measuring worker, so this way is taken only when both stages
    // have the same number of jobs; otherwise more or fewer copies would be written at once than
    // writingJobs() says.
    if (plan_.copies && copiesFollowMeasurement(*plan_.copies) &&
        settings_.measuringJobs() == settings_.writingJobs()) {
        // The budget counts what is held at once: a copy's blocks go back to
        // it once the copy is written.
        copyAhead = [&](std::size_t i, FileResult& file) {
            // Counted before the copy is written, so that the amount given back does not depend on
            // what the writing leaves in the samples.
            const std::int64_t held = heldBytes(file.samples);
            // The list already has its full size and each file has its own slot, so workers do not
            // touch each other's entries. No album is passed, as none is known yet.
            copiesAhead_[i] = writeNormalizedCopy(*plan_.copies, i, file, nullptr, settings_.layout);
            keepBudget.fetch_add(held);
        };
    }
    measureFiles(
        settings_.files, measuring, settings_.measuringJobs(), progress, results_,
        [&](const FileResult& file) { progress.interject([&] { arrived(file); }); }, copyAhead);
    progress.stop();
}

void Scan::readStates() {
    // Makes the album come from pooled states, and turns the tags and copies off.
    merging_ = true;
    for (std::size_t i = 0; i < settings_.files.size(); ++i) {
        results_[i] = readSavedState(settings_.files[i]);
        arrived(results_[i]);
    }
}

std::vector<const FileResult*> Scan::measuredFiles() const {
    std::vector<const FileResult*> measured;
    for (const FileResult& r : results_) {
        if (r.ok()) {
            measured.push_back(&r);
        }
    }
    return measured;
}

void Scan::measureAlbum() {
    report_.interrupted = interruptRequested().load();
    const std::vector<const FileResult*> measured = measuredFiles();
    // One measured file makes no album and is judged alone; nor does an interrupted scan have one,
    // since it would cover only part of the files.
    if (measured.size() >= 2 && !report_.interrupted) {
        try {
            // The qualified name is needed because this member function hides the free function of
            // the same name.
            album_ = merging_ ? mergeSavedStates(measured) : scan::measureAlbum(measured);
            report_.album = &*album_;
        } catch (const std::invalid_argument& e) {
            // The report's album stays null here, so the files are judged alone, and the run still
            // goes on to its other outputs.
            std::fprintf(stderr, "phonalis-scan: --merge: %s\n", e.what());
            status_ = exitFailedFile;
        }
    }
    // Called with or without an album, and after a signal too: rows held back are printed here and
    // nowhere later.
    for (const auto& reporter : reporters_) {
        reporter->measured();
    }
}

void Scan::writeFileOutputs() {
    // The signal is looked at between files, so a file once begun gets all its outputs.
    for (std::size_t i = 0; i < results_.size() && !interruptRequested().load(); ++i) {
        FileResult& r = results_[i];
        if (!r.ok()) {
            continue;
        }
        if (!plan_.plots.empty()) {
            if (writeOutput(r, "plot", plan_.plots[i],
                            [&](OutputFile& f) { f.write(plotDocument(r, settings_.target)); })) {
                // Set before the reporters are told, because they are handed only the file and
                // take the path from it.
                r.plotPath = plan_.plots[i];
                for (const auto& reporter : reporters_) {
                    reporter->plotWritten(r);
                }
            } else {
                outputFailed_ = true;
            }
        }
        if (!plan_.curves.empty()) {
            if (writeOutput(r, "curves", plan_.curves[i], [&](OutputFile& f) { f.write(curveCsvDocument(r)); })) {
                r.curvePath = plan_.curves[i];
                for (const auto& reporter : reporters_) {
                    reporter->curveWritten(r);
                }
            } else {
                outputFailed_ = true;
            }
        }
        // The QC page is written when the reporters are closed and still needs the curves; without
        // it they are freed here, after the plot and the curve file have used them.
        if (settings_.report.empty()) {
            r.loudness.curves.reset();  // written: no longer needed
        }
        if (!plan_.states.empty()) {
            // All of this runs before the commit, so a difference on reading back, or bytes that
            // do not parse, throws and leaves the state uncommitted. The |= keeps an earlier
            // failure when this file succeeds.
            outputFailed_ |= !writeOutput(r, "state", plan_.states[i], [&](OutputFile& f) {
                const std::vector<std::uint8_t> bytes = stateBytes(r);
                const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                f.write(text);
                // Read back: the bytes on the disk, and a state they make.
                if (f.readBack() != text) {
                    throw std::runtime_error("the state read back differs from the state written");
                }
                (void)MeterState::fromBytes(bytes);
            });
        }
    }
}

void Scan::tag() {
    // The interruption is the one noted at the album stage, and saved states have no audio file to
    // tag.
    if (!settings_.tags.tag || report_.interrupted || merging_) {
        return;
    }
    writeLoudnessTags(settings_.tags, results_, report_.album, settings_.writingJobs());
    for (const FileResult& r : results_) {
        if (r.tags && !r.tags->error.empty()) {
            // An error can also come with a file that was tagged; the words "not tagged" are then
            // left out, but the run still counts as failed. A note alone does not change the
            // status.
            std::fprintf(stderr, "phonalis-scan: %s: %s%s\n", printable(r.path).c_str(),
                         r.tags->written ? "" : "not tagged: ", r.tags->error.c_str());
            outputFailed_ = true;
        } else if (r.tags && !r.tags->note.empty()) {
            std::fprintf(stderr, "phonalis-scan: %s: note: not tagged: %s\n", printable(r.path).c_str(),
                         r.tags->note.c_str());
        }
        // Each result is passed on, even one without tags; the reporter decides whether there is
        // something to print.
        for (const auto& reporter : reporters_) {
            reporter->tagged(r);
        }
    }
}

void Scan::copy() {
    if (!plan_.copies || merging_) {
        return;
    }
    // After a signal only the copies written ahead, as their files were measured, are reported.
    if (interruptRequested().load() &&
        std::none_of(copiesAhead_.begin(), copiesAhead_.end(), [](const auto& c) { return c.has_value(); })) {
        return;
    }
    // Copies already made while measuring are handed over with the rest, so that they are reported
    // through the same callback as those written now.
    writeNormalizedCopies(*plan_.copies, results_, copiesAhead_, report_.album, settings_.layout,
                          settings_.writingJobs(), [&](FileResult& r) {
                              if (r.normalized && !r.normalized->error.empty()) {
                                  std::fprintf(stderr, "phonalis-scan: %s: normalised copy %s not written: %s\n",
                                               printable(r.path).c_str(), printable(r.normalized->path).c_str(),
                                               r.normalized->error.c_str());
                                  outputFailed_ = true;
                              }
                              for (const auto& reporter : reporters_) {
                                  reporter->copied(r);
                              }
                          });
}

int Scan::finish() {
    // A signal during the tags, the copies or the report: what was written is reported.
    for (const auto& reporter : reporters_) {
        // Read again before each close, since the QC page comes first and may take long: a signal
        // during it is then known to the document that follows.
        report_.interrupted = interruptRequested().load();
        // The close is called whatever failed before it, so a failed QC page does not suppress the
        // document.
        outputFailed_ |= !reporter->close();
    }
    if (report_.interrupted) {
        // Fewer measured than given means the measuring itself was cut short or some file failed;
        // otherwise only the outputs are summed up.
        const std::size_t measured = measuredFiles().size();
        if (measured < results_.size()) {
            // Copies with their file's own gain are written while later files
            // are still measured: those written are said too.
            const bool copies = std::any_of(results_.begin(), results_.end(),
                                            [](const FileResult& r) { return r.normalized.has_value(); });
            std::fprintf(stderr, "phonalis-scan: interrupted: %zu of %zu files measured%s\n", measured,
                         results_.size(), copies ? (", " + writtenSummary(results_)).c_str() : "");
        } else {
            std::fprintf(stderr, "phonalis-scan: interrupted: %s\n", writtenSummary(results_).c_str());
        }
        std::fflush(stderr);
        return interruptedStatus();
    }
    if (outputFailed_) {
        return exitOutputFailed;
    }
    // The order of precedence is interruption, failed output, failed file, failed verdict: with
    // one unreadable file and another that misses the preset, the status is exitFailedFile.
    return status_ != 0 ? status_ : allPassed(report_) ? 0 : exitVerdictFailed;
}

}  // namespace phonalis::scan
