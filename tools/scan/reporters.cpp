#include <cstdio>
#include <optional>

#include "interrupt.hpp"
#include "names.hpp"
#include "qc_report.hpp"
#include "reporter.hpp"

namespace phonalis::scan {

namespace {

// Closes standard output after the document, which reports what a file
// system delays; false, with the reason, when it could not be written.
bool closed(OutputStream& out) {
    out.close();
    if (out.failed()) {
        std::fprintf(stderr, "phonalis-scan: cannot write output: %s\n", out.reason().c_str());
        return false;
    }
    return true;
}

// The files' rows of a format that prints them as they arrive. Under a preset
// whose album rule judges the album's loudness instead of the tracks', a file
// is judged differently as a track and alone, and which it is (an album comes
// of two measured files or more, unless the measuring is cut short) is known
// only once every file is done: its rows wait till then.
class StreamedRows {
public:
    StreamedRows(const Settings& settings, const Report& report)
        : waiting_(report.preset != nullptr && report.preset->albumRule != AlbumRule::EachFile &&
                   settings.files.size() >= 2) {}

    template <typename Print>
    void file(const FileResult& file, Print&& print) {
        if (waiting_) {
            held_.push_back(&file);
        } else {
            print(file);
        }
    }
    template <typename Print>
    void release(Print&& print) {
        for (const FileResult* file : held_) {
            print(*file);
        }
        held_.clear();
        waiting_ = false;
    }

private:
    bool waiting_;
    std::vector<const FileResult*> held_;
};

class TableReporter final : public Reporter {
public:
    TableReporter(const Settings& settings, const Report& report, OutputStream& out)
        : report_(report), out_(out), table_(report, settings.files), rows_(settings, report) {}

    void file(const FileResult& file) override { rows_.file(file, [&](const FileResult& f) { print(f); }); }
    void measured() override { rows_.release([&](const FileResult& f) { print(f); }); }
    void tagged(const FileResult& file) override { out_.write(table_.tagRows(file)); }
    void copied(const FileResult& file) override { out_.write(table_.copyRows(file)); }
    bool close() override {
        out_.write(table_.closing(report_.album));
        return closed(out_);
    }

private:
    void print(const FileResult& file) {
        if (file.ok()) {
            out_.write(table_.fileRows(file));
        }
    }

    const Report& report_;
    OutputStream& out_;
    TablePrinter table_;
    StreamedRows rows_;
};

class NdjsonReporter final : public Reporter {
public:
    NdjsonReporter(const Settings& settings, const Report& report, OutputStream& out)
        : report_(report), out_(out), rows_(settings, report) {}

    void file(const FileResult& file) override { rows_.file(file, [&](const FileResult& f) { print(f); }); }
    void measured() override { rows_.release([&](const FileResult& f) { print(f); }); }
    void plotWritten(const FileResult& file) override { out_.write(ndjsonPlotLine(file)); }
    void curveWritten(const FileResult& file) override { out_.write(ndjsonCurveLine(file)); }
    void tagged(const FileResult& file) override {
        if (file.tags) {
            out_.write(ndjsonTagLine(file));
        }
    }
    void copied(const FileResult& file) override {
        if (file.normalized) {
            out_.write(ndjsonCopyLine(file, report_));
        }
    }
    bool close() override {
        out_.write(ndjsonClosing(report_));
        return closed(out_);
    }

private:
    void print(const FileResult& file) { out_.write(ndjsonFileLine(file, report_)); }

    const Report& report_;
    OutputStream& out_;
    StreamedRows rows_;
};

// JSON and CSV are one document each, written once everything is known.
class JsonReporter final : public Reporter {
public:
    JsonReporter(const Report& report, OutputStream& out) : report_(report), out_(out) {}
    bool close() override {
        writeJsonDocument(report_, [&](std::string_view text) { out_.write(text); });
        return closed(out_);
    }

private:
    const Report& report_;
    OutputStream& out_;
};

class CsvReporter final : public Reporter {
public:
    CsvReporter(const Report& report, OutputStream& out) : report_(report), out_(out) {}
    bool close() override {
        out_.write(csvDocument(report_));
        return closed(out_);
    }

private:
    const Report& report_;
    OutputStream& out_;
};

// --report: the library's QC page of the run.
class QcReportReporter final : public Reporter {
public:
    QcReportReporter(const Settings& settings, const Report& report) : settings_(settings), report_(report) {}
    bool close() override {
        if (interruptRequested().load()) {
            return true;
        }
        try {
            writeQcReport(settings_.report, report_, settings_.commandLine, settings_.writingJobs());
        } catch (const MeasurementStopped&) {
        } catch (const std::exception& e) {
            std::fprintf(stderr, "phonalis-scan: cannot write report %s: %s\n", printable(settings_.report).c_str(),
                         e.what());
            return false;
        }
        return true;
    }

private:
    const Settings& settings_;
    const Report& report_;
};

}  // namespace

std::vector<std::unique_ptr<Reporter>> chooseReporters(const Settings& settings, const Report& report,
                                                       OutputStream& out) {
    std::vector<std::unique_ptr<Reporter>> reporters;
    if (!settings.report.empty()) {
        reporters.push_back(std::make_unique<QcReportReporter>(settings, report));
    }
    if (settings.json) {
        reporters.push_back(std::make_unique<JsonReporter>(report, out));
    } else if (settings.csv) {
        reporters.push_back(std::make_unique<CsvReporter>(report, out));
    } else if (settings.ndjson) {
        reporters.push_back(std::make_unique<NdjsonReporter>(settings, report, out));
    } else {
        reporters.push_back(std::make_unique<TableReporter>(settings, report, out));
    }
    return reporters;
}

}  // namespace phonalis::scan
