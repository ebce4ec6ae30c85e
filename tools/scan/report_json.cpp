#include <cmath>
#include <nlohmann/json.hpp>
#include <ostream>

#include "report.hpp"

namespace phonalis::scan {

namespace {

using nlohmann::ordered_json;

// JSON has no infinities: a figure with nothing to measure is null.
ordered_json number(double value) { return std::isfinite(value) ? ordered_json(value) : ordered_json(nullptr); }

void addFigures(ordered_json& entry, const Loudness& l, const Report& report) {
    for (const Field& field : loudnessFields()) {
        entry[field.key] = number(l.*field.value);
    }
    if (report.target) {
        const auto advice = adviseGain(l, *report.target, report.maxTruePeak);
        entry["gain_db"] = advice ? number(advice->gain) : ordered_json(nullptr);
        entry["true_peak_after_gain_dbtp"] = advice ? number(advice->truePeakAfter) : ordered_json(nullptr);
        entry["exceeds_max_true_peak"] = advice && !std::isnan(advice->truePeakAfter)
                                             ? ordered_json(advice->exceedsCeiling)
                                             : ordered_json(nullptr);
    }
}

}  // namespace

void writeJson(std::ostream& out, const Report& report) {
    ordered_json doc;
    doc["version"] = PHONALIS_SCAN_VERSION;
    if (report.target) {
        doc["target_lufs"] = *report.target;
        doc["max_true_peak_dbtp"] = report.maxTruePeak;
    }
    ordered_json files = ordered_json::array();
    for (const FileResult& file : report.files) {
        ordered_json entry;
        entry["file"] = file.path;
        if (!file.ok()) {
            entry["error"] = file.error;
            files.push_back(std::move(entry));
            continue;
        }
        entry["container"] = file.container;
        entry["encoding"] = file.encoding;
        entry["sample_rate"] = file.sampleRate;
        entry["channels"] = file.channels;
        entry["frames"] = file.frames;
        addFigures(entry, file.loudness, report);
        if (report.channels) {
            ordered_json peaks = ordered_json::array();
            for (std::size_t c = 0; c < file.channelPeaks.size(); ++c) {
                const ChannelPeaks& p = file.channelPeaks[c];
                peaks.push_back({{"channel", c + 1},
                                 {"label", p.label},
                                 {"sample_peak_dbfs", number(decibels(p.samplePeak))},
                                 {"true_peak_dbtp", number(decibels(p.truePeak))}});
            }
            entry["channel_peaks"] = std::move(peaks);
        }
        if (!file.plotPath.empty()) {
            entry["plot"] = file.plotPath;
        }
        files.push_back(std::move(entry));
    }
    doc["files"] = std::move(files);
    if (report.album != nullptr) {
        ordered_json album;
        album["files"] = report.album->files;
        addFigures(album, report.album->loudness, report);
        doc["album"] = std::move(album);
    }
    out << doc.dump(2) << '\n';
}

}  // namespace phonalis::scan
