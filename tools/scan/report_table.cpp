#include <algorithm>
#include <ostream>

#include "report.hpp"

namespace phonalis::scan {

namespace {

// Rows of text cells, the first column left-aligned and the others right-aligned.
class TextTable {
public:
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    void rule() { rows_.emplace_back(); }

    void print(std::ostream& out) const {
        std::vector<std::size_t> widths;
        for (const auto& row : rows_) {
            widths.resize(std::max(widths.size(), row.size()), 0);
            for (std::size_t i = 0; i < row.size(); ++i) {
                widths[i] = std::max(widths[i], row[i].size());
            }
        }
        std::size_t total = 0;
        for (const auto w : widths) {
            total += w + 2;
        }
        for (const auto& row : rows_) {
            if (row.empty()) {
                out << std::string(total > 2 ? total - 2 : 0, '-') << '\n';
                continue;
            }
            std::string line;
            for (std::size_t i = 0; i < row.size(); ++i) {
                const std::string pad(widths[i] - row[i].size(), ' ');
                line += i == 0 ? row[i] + pad : "  " + pad + row[i];
            }
            line.erase(line.find_last_not_of(' ') + 1);
            out << line << '\n';
        }
    }

private:
    std::vector<std::vector<std::string>> rows_;
};

std::vector<std::string> figures(const std::string& name, const Loudness& l, const Report& report,
                                 bool& overCeiling) {
    std::vector<std::string> row{name};
    for (const Field& field : loudnessFields()) {
        const double v = l.*field.value;
        row.push_back(field.value == &Loudness::seconds ? clockTime(v) : oneDecimal(v));
    }
    if (report.target) {
        const auto advice = adviseGain(l, *report.target, report.maxTruePeak);
        if (advice) {
            row.push_back(oneDecimal(advice->gain, true));
            row.push_back(oneDecimal(advice->truePeakAfter, true) + (advice->exceedsCeiling ? "!" : " "));
            overCeiling = overCeiling || advice->exceedsCeiling;
        } else {
            row.insert(row.end(), {"-", "- "});
        }
    }
    return row;
}

}  // namespace

void writeTable(std::ostream& out, const Report& report) {
    TextTable table;
    std::vector<std::string> titles{"File"};
    std::vector<std::string> units{""};
    for (const Field& field : loudnessFields()) {
        titles.emplace_back(field.title);
        units.emplace_back(field.unit);
    }
    if (report.target) {
        titles.insert(titles.end(), {"Gain", "TP after "});
        units.insert(units.end(), {"dB", "dBTP "});
    }
    table.add(titles);
    table.add(units);
    table.rule();

    bool overCeiling = false;
    const std::size_t peakColumn = 7;  // "Peak", after the file and six loudness columns
    for (const FileResult& file : report.files) {
        if (!file.ok()) {
            continue;
        }
        table.add(figures(file.path, file.loudness, report, overCeiling));
        if (report.channels) {
            for (std::size_t c = 0; c < file.channelPeaks.size(); ++c) {
                const ChannelPeaks& p = file.channelPeaks[c];
                std::vector<std::string> row(peakColumn + 2);
                row[0] = "  ch " + std::to_string(c + 1) + " " + p.label;
                row[peakColumn] = oneDecimal(decibels(p.samplePeak));
                row[peakColumn + 1] = oneDecimal(decibels(p.truePeak));
                table.add(row);
            }
        }
    }
    if (report.album != nullptr) {
        table.rule();
        table.add(figures("Album (" + std::to_string(report.album->files) + " files)", report.album->loudness, report,
                          overCeiling));
    }
    table.print(out);
    if (overCeiling) {
        out << "! the gain to " << oneDecimal(*report.target) << " LUFS would push the true peak above "
            << oneDecimal(report.maxTruePeak) << " dBTP\n";
    }
}

}  // namespace phonalis::scan
