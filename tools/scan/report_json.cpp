/*
 * Turns results into JSON, either as one indented document or as newline-delimited lines. Both
 * forms build their entries with the same helpers, so a file or an album has the same keys in
 * each. The whole document is assembled as text around separately dumped file entries and handed
 * to the caller's write function piece by piece, while the line functions return finished text,
 * newline included. Keys appear in the order they are added, because the objects are ordered_json;
 * moving an assignment therefore moves the key in the output.
 */
#include <cmath>
#include <functional>
#include <string_view>
#include <nlohmann/json.hpp>
#include <phonalis/audio_tracks.hpp>
#include "names.hpp"
#include "report.hpp"

namespace phonalis::scan {

namespace {

using nlohmann::ordered_json;

// JSON has no infinities: a figure with nothing to measure is null.
ordered_json number(double value) { return std::isfinite(value) ? ordered_json(value) : ordered_json(nullptr); }

// The unit of every figure a document may hold, by key (the per-channel peaks
// use the same keys as the file's).
ordered_json units() {
    ordered_json u;
    for (const Field& field : loudnessFields()) {
        // The table shows the duration with an empty unit; here an empty unit is spelled out as
        // "s".
        u[field.key] = field.unit[0] != 0 ? field.unit : "s";
    }
    u["duration_s"] = "s";
    u["sample_rate"] = "Hz";
    u["frames"] = "frames";
    u["layout"] = "layout name or BS.2051 labels";
    u["unmeasured_channels"] = "channel numbers from 1";
    u["tracks"] = "audio track numbers from 1, in the file's order";
    u["target_lufs"] = "LUFS";
    u["max_true_peak_dbtp"] = "dBTP";
    u["gain_db"] = "dB";
    u["true_peak_after_gain_dbtp"] = "dBTP";
    u["wanted_gain_db"] = "dB";
    u["max_reduction_db"] = "dB";
    u["seconds_above_1db"] = "s";
    return u;
}

// With a target the three gain keys are there for every result, null when there is no advice, so
// that a reader can tell "no advice possible" from "no target set". Values go through number(),
// which turns an infinite or NaN figure into null.
void addFigures(ordered_json& entry, const ProgrammeResult& l, const Report& report) {
    for (const Field& field : loudnessFields()) {
        entry[field.key] = number(l.*field.value);
    }
    if (report.target) {
        const auto advice = adviseGain(l, *report.target, report.maxTruePeak);
        entry["gain_db"] = advice ? number(advice->gain) : ordered_json(nullptr);
        entry["true_peak_after_gain_dbtp"] = advice ? number(advice->truePeakAfter) : ordered_json(nullptr);
        // A comparison with NaN is false, so exceedsCeiling would read as "stays below" for an
        // unknown peak. Null says that it is not known.
        entry["exceeds_max_true_peak"] = advice && !std::isnan(advice->truePeakAfter)
                                             ? ordered_json(advice->exceedsCeiling)
                                             : ordered_json(nullptr);
    }
}

// A name as a JSON string: as it is when it is UTF-8; otherwise with U+FFFD for
// what is not, and its bytes in hex under `key`_bytes.
void addName(ordered_json& entry, const std::string& key, const std::string& name) {
    if (validUtf8(name)) {
        entry[key] = name;
    } else {
        entry[key] = withReplacements(name);
        entry[key + "_bytes"] = hexBytes(name);
    }
}

void addVerdict(ordered_json& entry, const Report& report, const std::optional<Verdict>& verdict) {
    // A verdict exists only when the report has a preset, so report.preset can be dereferenced
    // here without a test of its own.
    if (verdict) {
        entry["verdict"] = {{"preset", report.preset->name}, {"pass", verdict->pass}, {"reasons", verdict->reasons}};
    }
}

// What --tag wrote (or would write) to a file, in the file's order.
ordered_json tagsEntry(const FileTags& tags) {
    // Made an object from the start: a default-made value is null and would be written as null,
    // not {}, when there are no fields.
    ordered_json fields = ordered_json::object();
    for (const auto& [key, value] : tags.fields) {
        fields[key] = value;
    }
    ordered_json entry{{"fields", std::move(fields)}, {"written", tags.written}};
    if (tags.interrupted) {
        entry["interrupted"] = true;
    }
    if (!tags.error.empty()) {
        entry["error"] = tags.error;
    }
    if (!tags.note.empty()) {
        entry["note"] = tags.note;
    }
    return entry;
}

// One file's entry (after whatever `entry` holds already).
void addFile(ordered_json& entry, const FileResult& file, const Report& report) {
    addName(entry, "file", file.path);
    // A file that was not measured has no figures to give: its entry ends after the error, and
    // readers must not expect the keys below.
    if (!file.ok()) {
        entry["error"] = file.error;
        if (file.truncated) {
            entry["truncated"] = true;
        }
        return;
    }
    if (!file.container.empty()) {  // a saved state (--merge) names no format
        entry["container"] = file.container;
        entry["encoding"] = file.encoding;
        entry["codec"] = file.encoding;
        entry["reader"] = readerName(file.reader);
        entry["tracks"] = file.tracks;
    }
    entry["sample_rate"] = file.loudness.sampleRate;
    entry["channels"] = file.loudness.channels;
    if (file.layout) {  // a saved state (--merge) names none
        entry["layout"] = file.layout->name();
        entry["unmeasured_channels"] = file.layout->unmeasuredChannels();
    }
    entry["frames"] = file.loudness.frames;
    addFigures(entry, file.loudness, report);
    addVerdict(entry, report, fileVerdict(report, file));
    if (report.channels) {
        ordered_json peaks = ordered_json::array();
        const auto& channelPeaks = file.loudness.channelPeaks;
        for (std::size_t c = 0; c < channelPeaks.size(); ++c) {
            const ChannelPeak& p = channelPeaks[c];
            // Channels count from 1 in the output and from 0 here. The labels may be fewer than
            // the peaks; a channel past their end gets an empty label, so that each entry has the
            // same keys.
            peaks.push_back({{"channel", c + 1},
                             {"label", c < file.labels.size() ? file.labels[c] : std::string()},
                             {"sample_peak_dbfs", number(p.samplePeakDbfs)},
                             {"true_peak_dbtp", number(p.truePeakDbtp)}});
        }
        entry["channel_peaks"] = std::move(peaks);
    }
    if (!file.plotPath.empty()) {
        addName(entry, "plot", file.plotPath);
    }
    if (!file.curvePath.empty()) {
        addName(entry, "curve_csv", file.curvePath);
    }
    if (file.tags) {
        entry["tags"] = tagsEntry(*file.tags);
    }
    if (file.normalized) {
        const NormalizedCopy& copy = *file.normalized;
        // The copy has an object of its own since it reuses keys of the file, such as "file" and
        // the figures. "written" tells a reader what to expect beside it: false comes with
        // "interrupted" or "error", true with the gain and the figures measured again.
        ordered_json n;
        addName(n, "file", copy.path);
        if (copy.interrupted) {
            n["written"] = false;
            n["interrupted"] = true;
        } else if (!copy.error.empty()) {
            n["written"] = false;
            n["error"] = copy.error;
        } else {
            n["written"] = true;
            if (!copy.warning.empty()) {
                n["warning"] = copy.warning;
            }
            n["gain_db"] = copy.gainDb;
            n["wanted_gain_db"] = copy.wantedDb;
            n["limited_by_true_peak"] = copy.limited;
            n["album_gain"] = copy.albumGain;
            n["input_decoded_again"] = copy.decodedAgain;
            if (copy.limiter) {
                n["limiter"] = {{"max_reduction_db", copy.limiterStatistics.maxReductionDb},
                                {"seconds_above_1db", copy.limiterStatistics.secondsAbove1Db},
                                {"passes", copy.limiterPasses}};
            }
            // Not addFigures: with a target that would overwrite "gain_db", the gain this copy was
            // given, with the gain still advised for the copy.
            for (const Field& field : loudnessFields()) {
                n[field.key] = number(copy.loudness.*field.value);
            }
            addVerdict(n, report, copyVerdict(report, copy));
        }
        entry["normalized"] = std::move(n);
    }
}

void addAlbum(ordered_json& entry, const AlbumResult& album, const Report& report) {
    entry["files"] = album.files;
    addFigures(entry, album.loudness, report);
    addVerdict(entry, report, albumVerdict(report, album));
}

// Every document starts with its schema version and the units of its figures.
ordered_json header(const char* type = nullptr) {
    // Added first, so that a reader meets the schema version before anything that depends on it.
    // The type is left out for the whole document and names the kind of line in the
    // newline-delimited form.
    ordered_json doc;
    doc["schema"] = reportSchema;
    if (type != nullptr) {
        doc["type"] = type;
    }
    doc["version"] = PHONALIS_SCAN_VERSION;
    doc["units"] = units();
    return doc;
}

void addTarget(ordered_json& doc, const Report& report) {
    if (report.target) {
        doc["target_lufs"] = *report.target;
        doc["max_true_peak_dbtp"] = report.maxTruePeak;
    }
    if (report.preset != nullptr) {
        doc["preset"] = {{"name", report.preset->name},
                         {"description", report.preset->description},
                         {"source", report.preset->source},
                         {"limits", describeLimits(*report.preset)}};
    }
}

// Every string is UTF-8 already; replacing is only a guard, so that the
// document is never lost to an exception. The numbers are written by the
// library's own conversion, the same in every locale.
std::string dumped(const ordered_json& doc, int indent) {
    // An indent of -1 puts the whole document on one line, as newline-delimited JSON needs; line
    // breaks inside strings are escaped and cannot split it.
    return doc.dump(indent, ' ', false, ordered_json::error_handler_t::replace) + '\n';
}

}  // namespace

// The document is written a file entry at a time, each dumped as the whole
// document's dump would place it (every line after the first indented by its
// depth), so that a scan of many files never holds them all as JSON.
void writeJsonDocument(const Report& report, const std::function<void(std::string_view)>& write) {
    // The header and the target settings are dumped as a complete object and then reopened by
    // cutting off its end. What remains stops right after the last value, without a comma, so each
    // later member brings its own leading ",\n".
    ordered_json head = header();
    addTarget(head, report);
    std::string text = dumped(head, 2);
    text.erase(text.size() - 3);  // "\n}\n": the document goes on
    const auto nested = [](const ordered_json& value, const std::string& indent) {
        std::string piece = value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
        // Indents each line after the first. The search resumes behind the break just handled, so
        // the inserted spaces are not looked at as breaks. Breaks within strings are dumped as
        // escapes, so only layout is touched: with four spaces, "{\n  \"file\"" gets its key at
        // column six.
        for (std::size_t at = piece.find('\n'); at != std::string::npos; at = piece.find('\n', at + 1)) {
            piece.insert(at + 1, indent);
        }
        return piece;
    };
    text += ",\n  \"files\": [";
    bool first = true;
    for (const FileResult& file : report.files) {
        if (file.interrupted) {
            continue;
        }
        ordered_json entry;
        addFile(entry, file, report);
        // The separator goes before an entry, not after it, because whether another one follows is
        // not known yet: later files may all be interrupted.
        text += (first ? "\n    " : ",\n    ") + nested(entry, "    ");
        first = false;
        // The first write also carries the header, still waiting in text. Clearing it afterwards
        // keeps only one entry in memory at a time.
        write(text);
        text.clear();
    }
    // Without any entry the list closes on the same line as "[]"; otherwise the bracket gets a
    // line of its own.
    text += first ? "]" : "\n  ]";
    if (report.album != nullptr) {
        ordered_json album;
        addAlbum(album, *report.album, report);
        text += ",\n  \"album\": " + nested(album, "  ");
    }
    if (report.interrupted) {
        text += ",\n  \"interrupted\": true";
    }
    // Closes the object opened by the header. With no file entries this is the only write, and it
    // carries the entire document.
    write(text + "\n}\n");
}

std::string ndjsonFileLine(const FileResult& file, const Report& report) {
    // The header comes first because addFile appends to what the line already holds.
    ordered_json line = header("file");
    addFile(line, file, report);
    return dumped(line, -1);
}

std::string ndjsonPlotLine(const FileResult& file) {
    ordered_json line = header("plot");
    addName(line, "file", file.path);
    addName(line, "plot", file.plotPath);
    return dumped(line, -1);
}

std::string ndjsonCurveLine(const FileResult& file) {
    ordered_json line = header("curve");
    addName(line, "file", file.path);
    addName(line, "curve_csv", file.curvePath);
    return dumped(line, -1);
}

std::string ndjsonCopyLine(const FileResult& file, const Report& report) {
    ordered_json line = header("normalized");
    addName(line, "file", file.path);
    ordered_json entry;
    // Builds the complete file entry only to take its "normalized" part, so that the line and the
    // whole document describe a copy alike. A file without a copy, or one that failed, has no such
    // part and gives null.
    addFile(entry, file, report);
    line["normalized"] = entry.value("normalized", ordered_json(nullptr));
    return dumped(line, -1);
}

std::string ndjsonTagLine(const FileResult& file) {
    ordered_json line = header("tags");
    addName(line, "file", file.path);
    // Needs file.tags to be set: call this only for files that have tags.
    line["tags"] = tagsEntry(*file.tags);
    return dumped(line, -1);
}

// The album line comes before the summary, since the summary marks the end of the stream for a
// reader.
std::string ndjsonClosing(const Report& report) {
    std::string text;
    if (report.album != nullptr) {
        ordered_json album = header("album");
        addAlbum(album, *report.album, report);
        text += dumped(album, -1);
    }
    ordered_json summary = header("summary");
    addTarget(summary, report);
    std::size_t measured = 0;
    std::size_t failed = 0;
    for (const FileResult& file : report.files) {
        measured += file.ok() ? 1 : 0;
        // An interrupted file counts as neither measured nor failed, but "files" includes it:
        // three measured, one failed and one interrupted give files 5, measured 3, failed 1.
        failed += !file.ok() && !file.interrupted ? 1 : 0;
    }
    summary["files"] = report.files.size();
    summary["measured"] = measured;
    summary["failed"] = failed;
    summary["interrupted"] = report.interrupted;
    if (report.preset != nullptr) {
        bool pass = true;
        for (const FileResult& file : report.files) {
            const auto verdict = fileVerdict(report, file);
            // A file without a verdict leaves the result as it is; one that could not be measured
            // is told by "failed" instead.
            pass = pass && (!verdict || verdict->pass);
        }
        if (report.album != nullptr) {
            // The dereference relies on the preset test above, as albumVerdict returns nothing
            // without a preset.
            pass = pass && albumVerdict(report, *report.album)->pass;
        }
        summary["all_passed"] = pass;
    }
    text += dumped(summary, -1);
    return text;
}

}  // namespace phonalis::scan
