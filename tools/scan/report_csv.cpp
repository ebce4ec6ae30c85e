#include <cmath>
#include <ostream>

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

}  // namespace

// One row per input and one for the album, full precision; per-channel peak
// columns for as many channels as the widest file has, empty where a file has
// fewer; an error column, empty for measured files.
void writeCsv(std::ostream& out, const Report& report) {
    std::size_t channelColumns = 0;
    if (report.channels) {
        for (const FileResult& file : report.files) {
            channelColumns = std::max(channelColumns, file.channelPeaks.size());
        }
    }
    std::string header = "kind,file";
    for (const Field& field : loudnessFields()) {
        header += std::string(",") + field.key;
    }
    if (report.target) {
        header += ",gain_db,true_peak_after_gain_dbtp,exceeds_max_true_peak";
    }
    for (std::size_t c = 1; c <= channelColumns; ++c) {
        const std::string n = std::to_string(c);
        header += ",ch" + n + "_sample_peak_dbfs,ch" + n + "_true_peak_dbtp";
    }
    out << header << ",error\n";

    const std::size_t columns = loudnessFields().size() + (report.target ? 3 : 0) + 2 * channelColumns;
    auto figures = [&](const Loudness& l, const std::vector<ChannelPeaks>& peaks) {
        std::string row;
        auto cell = [&row](const std::string& text) {
            row += ',';
            row += text;
        };
        for (const Field& field : loudnessFields()) {
            cell(fullPrecision(l.*field.value));
        }
        if (report.target) {
            const auto advice = adviseGain(l, *report.target, report.maxTruePeak);
            cell(advice ? fullPrecision(advice->gain) : "");
            cell(advice ? fullPrecision(advice->truePeakAfter) : "");
            cell(!advice || std::isnan(advice->truePeakAfter) ? "" : advice->exceedsCeiling ? "true" : "false");
        }
        for (std::size_t c = 0; c < channelColumns; ++c) {
            cell(c < peaks.size() ? fullPrecision(decibels(peaks[c].samplePeak)) : "");
            cell(c < peaks.size() ? fullPrecision(decibels(peaks[c].truePeak)) : "");
        }
        return row;
    };
    for (const FileResult& file : report.files) {
        out << "file," << quoted(file.path);
        if (file.ok()) {
            out << figures(file.loudness, file.channelPeaks) << ",\n";
        } else {
            out << std::string(columns, ',') << "," << quoted(file.error) << '\n';
        }
    }
    if (report.album != nullptr) {
        out << "album," << figures(report.album->loudness, {}) << ",\n";
    }
}

}  // namespace phonalis::scan
