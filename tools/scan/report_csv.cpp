#include <cmath>

#include <phonalis/audio_tracks.hpp>

#include "report.hpp"

namespace phonalis::scan {

namespace {

// RFC 4180 quoting, only where needed.
std::string quoted(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string out = "\"";
    for (const char c : text) {
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return out + "\"";
}

// The layout a file was measured with and the channels it left out other
// than LFE channels ("7 8"), empty for the album and a saved state.
std::string layoutCells(const FileResult* file) {
    if (file == nullptr || !file->layout) {
        return ",,";
    }
    std::string cells = ",";
    cells += quoted(file->layout->name());
    cells += ',';
    const char* separator = "";
    for (const int c : file->layout->unmeasuredChannels()) {
        cells += separator;
        cells += std::to_string(c);
        separator = " ";
    }
    return cells;
}

// The container, codec, reader and tracks read ("1 2 3"); empty for the
// album and a saved state.
std::string sourceCells(const FileResult* file) {
    if (file == nullptr || file->container.empty()) {
        return ",,,,";
    }
    std::string tracks;
    for (const int t : file->tracks) {
        tracks += (tracks.empty() ? "" : " ") + std::to_string(t);
    }
    return "," + quoted(file->container) + "," + quoted(file->encoding) + "," + std::string(readerName(file->reader)) +
           "," + tracks;
}

}  // namespace

// One row per input and one for the album, full precision; per-channel peak
// columns for as many channels as the widest file has, empty where a file has
// fewer; the layout and the unmeasured channels; the container, codec,
// reader and tracks read; an error column, empty for
// measured files.
std::string csvDocument(const Report& report) {
    std::string out;
    std::size_t channelColumns = 0;
    if (report.channels) {
        for (const FileResult& file : report.files) {
            channelColumns = std::max(channelColumns, file.loudness.channelPeaks.size());
        }
    }
    std::string header = "kind,file";
    for (const Field& field : loudnessFields()) {
        header += std::string(",") + field.key;
    }
    if (report.target) {
        header += ",gain_db,true_peak_after_gain_dbtp,exceeds_max_true_peak";
    }
    if (report.preset != nullptr) {
        header += ",verdict,verdict_reasons";
    }
    for (std::size_t c = 1; c <= channelColumns; ++c) {
        const std::string n = std::to_string(c);
        header += ",ch" + n + "_sample_peak_dbfs,ch" + n + "_true_peak_dbtp";
    }
    out += header + ",layout,unmeasured_channels,container,codec,reader,tracks,error\n";

    const std::size_t columns =
        loudnessFields().size() + (report.target ? 3 : 0) + (report.preset != nullptr ? 2 : 0) + 2 * channelColumns;
    auto figures = [&](const ProgrammeResult& l, const std::optional<Verdict>& verdict) {
        const std::vector<ChannelPeak>& peaks = l.channelPeaks;
        std::string row;
        auto cell = [&row](const std::string& text) {
            row += ',';
            row += text;
        };
        for (const Field& field : loudnessFields()) {
            cell(exactNumber(l.*field.value));
        }
        if (report.target) {
            const auto advice = adviseGain(l, *report.target, report.maxTruePeak);
            cell(advice ? exactNumber(advice->gain) : "");
            cell(advice ? exactNumber(advice->truePeakAfter) : "");
            cell(!advice || std::isnan(advice->truePeakAfter) ? "" : advice->exceedsCeiling ? "true" : "false");
        }
        if (verdict) {
            std::string reasons;
            for (const std::string& reason : verdict->reasons) {
                reasons += (reasons.empty() ? "" : "; ") + reason;
            }
            cell(verdict->pass ? "pass" : "fail");
            cell(quoted(reasons));
        }
        for (std::size_t c = 0; c < channelColumns; ++c) {
            cell(c < peaks.size() ? exactNumber(peaks[c].samplePeakDbfs) : "");
            cell(c < peaks.size() ? exactNumber(peaks[c].truePeakDbtp) : "");
        }
        return row;
    };
    for (const FileResult& file : report.files) {
        if (file.interrupted) {
            continue;
        }
        out += "file," + quoted(file.path);
        if (file.ok()) {
            out += figures(file.loudness, fileVerdict(report, file)) + layoutCells(&file) + sourceCells(&file) + ",\n";
        } else {
            out += std::string(columns, ',') + layoutCells(nullptr) + sourceCells(nullptr) + "," + quoted(file.error) +
                   '\n';
        }
    }
    if (report.album != nullptr) {
        out += "album," + figures(report.album->loudness, albumVerdict(report, *report.album)) +
               layoutCells(nullptr) + sourceCells(nullptr) + ",\n";
    }
    return out;
}

std::string curveCsvDocument(const FileResult& file) {
    std::string out = "time_s,momentary_lufs,shortterm_lufs\n";
    if (!file.loudness.curves) {
        return out;
    }
    const LoudnessCurves& c = *file.loudness.curves;
    for (std::size_t i = 0; i < c.times.size(); ++i) {
        out += exactNumber(c.times[i]) + ',' + exactNumber(c.momentary[i]) + ',' + exactNumber(c.shortterm[i]) +
               '\n';
    }
    return out;
}

}  // namespace phonalis::scan
