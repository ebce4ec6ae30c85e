#pragma once

// One run of the scanner after its settings and outputs are planned: the
// inputs measured (or saved states read), the album, the outputs written for
// each file, the tags and copies, and the reporters closed; each step a call.

#include <memory>
#include <optional>
#include <vector>

#include "output.hpp"
#include "plan.hpp"
#include "report.hpp"
#include "reporter.hpp"
#include "results.hpp"
#include "settings.hpp"

namespace phonalis::scan {

class Scan {
public:
    Scan(const Settings& settings, const OutputPlan& plan);

    // Every input measured, `jobs` at a time, each handed to the reporters as
    // it arrives (in input order); stopped by SIGINT or SIGTERM. A normalised
    // copy whose gain is its file's own is written right after the file, on
    // the worker that measured it (reported by copy()).
    void measure();
    // --merge: every input read as a saved state, and handed on likewise.
    void readStates();
    // The album of two measured files or more, unless the measuring was cut
    // short; then every reporter learns that the files are done.
    void measureAlbum();
    // The plots, curve CSVs and states of the measured files (none after an
    // interruption).
    void writeFileOutputs();
    // The tags and normalised copies of the measured files (not of states):
    // the copies not yet written are written `jobs` at a time, and every copy
    // is reported in input order (after a signal, only those already written
    // or undone as their files were measured).
    void tag();
    void copy();
    // Closes the reporters and says what an interruption left; the exit status.
    int finish();

private:
    void arrived(const FileResult& file);
    std::vector<const FileResult*> measuredFiles() const;

    const Settings& settings_;
    const OutputPlan& plan_;
    std::vector<FileResult> results_;
    std::optional<AlbumResult> album_;
    // Per input: the copy written as soon as the file was measured (when its
    // gain is its own), kept for copy() to report in order.
    std::vector<std::optional<NormalizedCopy>> copiesAhead_;
    Report report_;
    OutputStream out_;
    std::vector<std::unique_ptr<Reporter>> reporters_;
    int status_ = 0;
    bool outputFailed_ = false;
    bool merging_ = false;
};

}  // namespace phonalis::scan
