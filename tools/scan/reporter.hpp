#pragma once

// The scanner's output formats behind one interface, chosen once: the
// document on standard output (a table, JSON, NDJSON or CSV) and the QC
// report page. A reporter is fed each file as it arrives and each output
// written for it, and closed with the album.

#include <memory>
#include <vector>

#include "output.hpp"
#include "report.hpp"
#include "settings.hpp"

namespace phonalis::scan {

class Reporter {
public:
    virtual ~Reporter() = default;

    // A file as soon as it and every file before it are done: measured, or
    // why not (files an interruption left unfinished do not come).
    virtual void file(const FileResult& file) { (void)file; }
    // Every file is done and the album, if any, measured (Report::album): the
    // files are from now on judged as its tracks, or alone without one.
    virtual void measured() {}
    // Written for a file once every file was measured: its plot or curve CSV
    // (FileResult::plotPath, curvePath), its tags, its normalised copy.
    virtual void plotWritten(const FileResult& file) { (void)file; }
    virtual void curveWritten(const FileResult& file) { (void)file; }
    virtual void tagged(const FileResult& file) { (void)file; }
    virtual void copied(const FileResult& file) { (void)file; }
    // The end: what the format prints after the last file. False, with the
    // reason on standard error, when its output could not be written.
    virtual bool close() = 0;
};

// The reporters of a run, in the order they are closed: the QC report (with
// --report, written after the tags and copies, so that its checksums are of
// the files as the run leaves them; not after an interruption), then the
// document on standard output.
std::vector<std::unique_ptr<Reporter>> chooseReporters(const Settings& settings, const Report& report,
                                                       OutputStream& out);

}  // namespace phonalis::scan
