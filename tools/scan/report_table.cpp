/*
 * Prints the results as text for a terminal, with columns fixed before the first result is known.
 * The constructor sizes the columns from the input names and settings and prepares the heading;
 * fileRows, copyRows and tagRows then return text for one file at a time, and closing adds the
 * album and the note on the ceiling. Two flags carry over between calls: whether the heading is
 * out, and whether any row so far went over the ceiling. So closing must come last.
 */
#include <algorithm>

#include "names.hpp"
#include "report.hpp"

namespace phonalis::scan {

namespace {

// Widest value expected in a figure column ("-100.0", "1:00:00.0"); a wider
// one pushes the rest of its row to the right.
constexpr std::size_t figureWidth = 6;
constexpr std::size_t durationWidth = 9;
// An index into a row, where cell 0 is the file name. It depends on the order of the library's
// programme fields: if that changes, the channel peaks land under other headings.
constexpr std::size_t peakColumn = 7;       // "Peak", after the file and six loudness columns
constexpr std::size_t maxChannelRows = maxChannelCount;  // the most channels a file may have

// The figures that have a column, duration last.
const std::vector<Field>& tableFields() {
    static const std::vector<Field> fields = [] {
        std::vector<Field> list;
        for (const Field& field : loudnessFields()) {
            if (field.title != nullptr) {
                list.push_back(field);
            }
        }
        return list;
    }();
    return fields;
}

// Takes the channel from 0 and shows it from 1: channel 0 labelled "L" gives "  ch 1 L".
std::string channelName(std::size_t c, const std::string& label) {
    return "  ch " + std::to_string(c + 1) + " " + label;
}

// What the row does not show of how its channels were weighed: channels of
// no known position (measured at weight 1.0) and channels left out other
// than LFE channels.
std::string channelNotes(const FileResult& file) {
    if (!file.layout) {
        return {};
    }
    std::string text;
    const std::vector<int> unpositioned = file.layout->unpositionedChannels();
    // When no channel at all has a position, one note covers the file instead of a list of every
    // channel number.
    if (!unpositioned.empty() && static_cast<int>(unpositioned.size()) == file.layout->channels()) {
        text += "  no channel positions known (" + std::to_string(unpositioned.size()) + " channels, " +
                file.container + "): every channel measured at weight 1.0\n";
    } else if (!unpositioned.empty()) {
        text += "  " + std::string(unpositioned.size() == 1 ? "channel " : "channels ") +
                channelNumbers(unpositioned) + (unpositioned.size() == 1 ? " has" : " have") +
                " no known position: measured at weight 1.0\n";
    }
    const std::vector<int> unmeasured = file.layout->unmeasuredChannels();
    if (!unmeasured.empty()) {
        text += "  " + std::string(unmeasured.size() == 1 ? "channel " : "channels ") + channelNumbers(unmeasured) +
                (unmeasured.size() == 1 ? " is" : " are") + " not measured\n";
    }
    return text;
}

}  // namespace

// Keeps a reference to the report, which must outlive the printer. The target, preset and channels
// settings must be final by now, since they decide the columns here and are read again for each
// row.
TablePrinter::TablePrinter(const Report& report, const std::vector<std::string>& names)
    : report_(report) {
    std::vector<std::string> titles{"File"};
    std::vector<std::string> units{""};
    for (const Field& field : tableFields()) {
        titles.emplace_back(field.title);
        units.emplace_back(field.unit);
    }
    if (report.target) {
        // The trailing space keeps room for the "!" that marks a peak above the ceiling, so that
        // marked and unmarked numbers line up.
        titles.insert(titles.end(), {"Gain", "TP after "});
        units.insert(units.end(), {"dB", "dBTP "});
    }
    if (report.preset != nullptr) {
        titles.emplace_back("Verdict");
        units.emplace_back("");
    }
    widths_.assign(titles.size(), figureWidth);
    // Starts from the album row's name, with the count of all inputs: for 12 of them "Album (12
    // files)" needs 16 columns.
    widths_[0] = displayWidth("Album (" + std::to_string(names.size()) + " files)");
    for (const std::string& name : names) {
        widths_[0] = std::max(widths_[0], displayWidth(printable(name)));
    }
    if (report.channels) {
        // Reserves room for the highest channel number with a six-letter label, as the channels of
        // the files are not known yet.
        widths_[0] = std::max(widths_[0], channelName(maxChannelRows - 1, "unused").size());
    }
    // The file name takes index 0, so the number of figures is the index of the last one, the
    // duration.
    widths_[tableFields().size()] = durationWidth;
    for (std::size_t i = 0; i < titles.size(); ++i) {
        widths_[i] = std::max({widths_[i], titles[i].size(), units[i].size()});
    }
    // Must come after the widths are final: line() and rule() both read them.
    heading_ = line(titles) + line(units) + rule();
}

std::string TablePrinter::line(const std::vector<std::string>& cells) const {
    std::string text;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const std::size_t width = displayWidth(cells[i]);
        // The test keeps the unsigned subtraction from wrapping when a cell is wider than its
        // column. A row may have fewer cells than there are columns, but not more, as each cell
        // looks up its width.
        const std::string pad(widths_[i] > width ? widths_[i] - width : 0, ' ');
        text += i == 0 ? cells[i] + pad : "  " + pad + cells[i];
    }
    // For a row of blanks only, npos + 1 wraps to 0 and everything is erased.
    text.erase(text.find_last_not_of(' ') + 1);
    return text + '\n';
}

std::string TablePrinter::rule() const {
    std::size_t total = 0;
    for (const auto w : widths_) {
        total += w + 2;
    }
    // Each column was counted with a gap of two, but the last has none after it: widths 10, 6 and
    // 6 give 28 - 2 = 26 dashes.
    return std::string(total - 2, '-') + '\n';
}

std::vector<std::string> TablePrinter::figures(std::string name, const ProgrammeResult& l) {
    std::vector<std::string> row{std::move(name)};
    for (const Field& field : tableFields()) {
        const double v = l.*field.value;
        // The duration is recognised by its member pointer and printed as a clock time, not as a
        // decimal.
        row.push_back(field.value == &ProgrammeResult::durationS ? clockTime(v, "-") : oneDecimal(v));
    }
    if (report_.target) {
        const auto advice = adviseGain(l, *report_.target, report_.maxTruePeak);
        if (advice) {
            row.push_back(oneDecimal(advice->gain, true));
            row.push_back(oneDecimal(advice->truePeakAfter, true) + (advice->exceedsCeiling ? "!" : " "));
            // Stays set once any row is over, be it a file, a copy or the album, so that closing
            // can explain the "!".
            overCeiling_ = overCeiling_ || advice->exceedsCeiling;
        } else {
            // Two cells even without advice; otherwise the verdict would slip into the gain
            // column.
            row.insert(row.end(), {"-", "- "});
        }
    }
    return row;
}

// A result's row with its verdict, and under it the reasons of a failure.
std::string TablePrinter::verdictRows(std::vector<std::string> row, const std::optional<Verdict>& verdict) const {
    if (!verdict) {
        return line(row);
    }
    // Lands in the last column, because figures() has filled all those before it.
    row.push_back(verdict->pass ? "pass" : "FAIL");
    std::string text = line(row);
    for (const std::string& reason : verdict->reasons) {
        text += "  ! " + reason + '\n';
    }
    return text;
}

std::string TablePrinter::fileRows(const FileResult& file) {
    std::string text;
    if (!headed_) {
        text = heading_;
        headed_ = true;
    }
    text += verdictRows(figures(printable(file.path), file.loudness), fileVerdict(report_, file));
    text += channelNotes(file);
    if (report_.channels) {
        const auto& peaks = file.loudness.channelPeaks;
        for (std::size_t c = 0; c < peaks.size(); ++c) {
            // Nine cells, blank up to the peaks, so that the two values stand under the file's
            // "Peak" and "True peak".
            std::vector<std::string> row(peakColumn + 2);
            row[0] = channelName(c, c < file.labels.size() ? file.labels[c] : std::string());
            row[peakColumn] = oneDecimal(peaks[c].samplePeakDbfs);
            row[peakColumn + 1] = oneDecimal(peaks[c].truePeakDbtp);
            text += line(row);
        }
    }
    return text;
}

std::string TablePrinter::copyRows(const FileResult& file) {
    if (!file.normalized) {
        return {};
    }
    const NormalizedCopy& copy = *file.normalized;
    std::string text = "  -> " + printable(copy.path);
    if (copy.interrupted) {
        return text + ": not written (interrupted)\n";
    }
    if (!copy.error.empty()) {
        return text + ": not written: " + copy.error + '\n';
    }
    text += ": gain " + oneDecimal(copy.gainDb, true) + " dB" + (copy.albumGain ? " (album)" : "");
    if (copy.limited) {
        // Shows both gains: the one applied, above, and the one that the target asked for.
        text += ", lowered from " + oneDecimal(copy.wantedDb, true) + " dB to keep the true peak at the ceiling";
    }
    if (copy.limiter) {
        text += ", limited: at most " + oneDecimal(copy.limiterStatistics.maxReductionDb) + " dB of reduction, " +
                oneDecimal(copy.limiterStatistics.secondsAbove1Db) + " s above 1 dB";
    }
    return text + '\n' + verdictRows(figures("     copy", copy.loudness), copyVerdict(report_, copy));
}

std::string TablePrinter::tagRows(const FileResult& file) const {
    if (!file.tags) {
        return {};
    }
    const FileTags& tags = *file.tags;
    std::string text = "  tags of " + printable(file.path);
    if (tags.interrupted) {
        return text + ": not written (interrupted)\n";
    }
    if (!tags.error.empty() && !tags.written) {
        return text + ": not written: " + tags.error + '\n';
    }
    if (!tags.note.empty()) {
        return text + ": not written: " + tags.note + '\n';
    }
    text += tags.written ? ":" : " (dry run, not written):";
    for (const auto& [key, value] : tags.fields) {
        text += "\n    " + key + "=" + value;
    }
    return text + '\n';
}

std::string TablePrinter::closing(const AlbumResult* album) {
    std::string text;
    // Without a heading no file row was printed, and an album row would stand alone with no column
    // titles.
    if (album != nullptr && headed_) {
        text += rule();
        text += verdictRows(figures("Album (" + std::to_string(album->files) + " files)", album->loudness),
                            albumVerdict(report_, *album));
    }
    // Checked after the album row, which can set the flag itself. The flag is set only when there
    // is a target, so the target can be dereferenced.
    if (overCeiling_) {
        text += "! the gain to " + oneDecimal(*report_.target) + " LUFS would push the true peak above " +
                oneDecimal(report_.maxTruePeak) + " dBTP\n";
    }
    return text;
}

}  // namespace phonalis::scan
