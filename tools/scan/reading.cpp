/*
 * Defines the command-line options that choose how files are read, converts them to the library's
 * reader options and lists the audio tracks of files. addReadingOptions binds the options to a
 * ReadingOptions, which readerOptions translates after parsing. listTracks is a separate path: it
 * asks the library for the tracks of each file and prints tables as it goes, or gathers JSON
 * entries and writes one document at the end. A file that cannot be read does not stop the
 * listing.
 */
#include "reading.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include <phonalis/audio_tracks.hpp>

#include "names.hpp"
#include "output.hpp"
#include "report.hpp"

namespace phonalis::scan {

namespace {

constexpr int exitUnreadable = 1;

std::string joined(const std::vector<std::string>& items, const char* separator) {
    std::string text;
    for (const std::string& item : items) {
        text += (text.empty() ? "" : separator) + item;
    }
    return text;
}

// One table of a file's tracks, its columns as wide as their widest cell.
std::string trackTable(const std::string& file, const std::vector<AudioTrack>& tracks) {
    // The heading is a row like the others, so the column widths below take it into account.
    std::vector<std::vector<std::string>> rows{
        {"Track", "Codec", "Rate", "Channels", "Positions", "Language", "Title", "Decodable"}};
    for (const AudioTrack& t : tracks) {
        // Text that comes from the file goes through printable before it reaches the terminal. A
        // rate or channel count of 0 and empty texts show as "-".
        rows.push_back({std::to_string(t.index), printable(t.codec),
                        t.sampleRate > 0 ? std::to_string(t.sampleRate) + " Hz" : "-",
                        t.channels > 0 ? std::to_string(t.channels) : "-",
                        t.labels.empty() ? "-" : printable(joined(t.labels, " ")),
                        t.language.empty() ? "-" : printable(t.language), t.title.empty() ? "-" : printable(t.title),
                        t.decodable ? "yes" : "no decoder"});
    }
    std::vector<std::size_t> widths(rows.front().size(), 0);
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            // Widths are counted in terminal columns, not bytes, so that titles outside ASCII
            // still line up.
            widths[c] = std::max(widths[c], displayWidth(row[c]));
        }
    }
    std::string text = printable(file) + "\n";
    for (const auto& row : rows) {
        std::string line = " ";
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += " " + row[c];
            // The last column is not padded, which avoids trailing spaces.
            if (c + 1 < row.size()) {
                line += std::string(widths[c] - displayWidth(row[c]), ' ') + " ";
            }
        }
        text += line + "\n";
    }
    return text;
}

// An empty text becomes null, so a reader of the JSON can tell a missing language or title by
// type.
nlohmann::ordered_json textOrNull(const std::string& text) {
    return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

nlohmann::ordered_json trackEntries(const std::vector<AudioTrack>& tracks) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const AudioTrack& t : tracks) {
        list.push_back({{"index", t.index},
                        {"codec", t.codec},
                        {"sample_rate", t.sampleRate > 0 ? nlohmann::ordered_json(t.sampleRate) : nullptr},
                        {"channels", t.channels > 0 ? nlohmann::ordered_json(t.channels) : nullptr},
                        {"channel_labels", t.labels},
                        {"language", textOrNull(t.language)},
                        {"title", textOrNull(t.title)},
                        {"decodable", t.decodable}});
    }
    return list;
}

// A name as JSON carries it: U+FFFD for what is not UTF-8, the bytes in hex beside.
void addName(nlohmann::ordered_json& entry, const std::string& name) {
    entry["file"] = validUtf8(name) ? name : withReplacements(name);
    if (!validUtf8(name)) {
        entry["file_bytes"] = hexBytes(name);
    }
}

}  // namespace

// The app must already have --merge when this is called, because CLI11 looks up an option excluded
// by name at once and throws when it is not there. `o` has to outlive the parsing, which writes
// into it.
void addReadingOptions(CLI::App& app, ReadingOptions& o) {
    app.add_option("--reader", o.reader,
                   "The library that decodes the files: libsndfile (WAV, FLAC, Ogg, MP3, AIFF, ...), gstreamer "
                   "(also MP4, M4A, MOV, MXF, Matroska, WebM, MPEG-TS, ADTS), or auto: libsndfile for every file "
                   "it reads, GStreamer for the others")
        ->type_name("NAME")
        ->capture_default_str()
        ->check(CLI::IsMember({"auto", "libsndfile", "gstreamer"}))
        ->excludes("--merge");
    // The pointer is kept so that --tracks can exclude this option. The range starts at 1, which
    // leaves 0 free to mean that no track was given.
    auto* track = app.add_option("--track", o.track,
                                 "Measure audio track N of each file (numbered from 1 in the file's order, as "
                                 "--list-tracks shows them) instead of the first")
                      ->type_name("N")
                      ->check(CLI::Range(1, 4096))
                      ->excludes("--merge");
    app.add_option("--tracks", o.tracks,
                   "Measure several audio tracks of each file as one programme, their channels in the order "
                   "given, e.g. --tracks 1-6 --layout 5.1 for six mono tracks (an MXF deliverable); tracks of "
                   "different rates or lengths are an error")
        ->type_name("LIST")
        ->excludes(track)
        ->excludes("--merge");
    app.add_flag("--list-tracks", o.listTracks,
                 "List the audio tracks of each FILE (codec, rate, channels, channel positions, language, title, "
                 "whether a decoder is installed) and exit; with --json as JSON");
}

ReaderOptions readerOptions(const ReadingOptions& o) {
    ReaderOptions options;
    options.reader = readerChoiceNamed(o.reader);
    // A single track comes first; the command line does not allow both forms together. With
    // neither given, the track list keeps its default.
    if (o.track != 0) {
        options.tracks = {o.track};
    } else if (!o.tracks.empty()) {
        try {
            options.tracks = parseTrackList(o.tracks);
        } catch (const std::invalid_argument& e) {
            // The parser of the list does not know which option its text came from, so the name is
            // put in front.
            throw std::invalid_argument(std::string("--tracks: ") + e.what());
        }
    }
    return options;
}

int listTracks(const std::vector<std::string>& files, ReaderChoice reader, bool json) {
    // Tables and JSON share this stream, while the reasons for unreadable files go to standard
    // error, so redirected output stays parseable.
    OutputStream out(STDOUT_FILENO);
    int status = 0;
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& file = files[i];
        nlohmann::ordered_json entry;
        addName(entry, file);
        // The try lies inside the loop so that one bad file costs its own entry alone; the status
        // remembers the failure while later files are still listed.
        try {
            const std::vector<AudioTrack> tracks = audioTracks(file, reader);
            entry["tracks"] = trackEntries(tracks);
            if (!json) {
                // A blank line goes before each table but that of the first file.
                out.write((i == 0 ? "" : "\n") + trackTable(file, tracks));
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "phonalis-scan: %s: %s\n", printable(file).c_str(), e.what());
            entry["error"] = e.what();
            status = exitUnreadable;
        }
        // Failed files are kept too, with "error" in the entry, so the JSON lists the files in the
        // order given.
        entries.push_back(std::move(entry));
    }
    if (json) {
        nlohmann::ordered_json doc;
        doc["schema"] = reportSchema;
        doc["version"] = PHONALIS_SCAN_VERSION;
        doc["units"] = {{"sample_rate", "Hz"}, {"channel_labels", "short channel names, one per channel"}};
        doc["files"] = std::move(entries);
        // Titles and error texts may hold bytes that are not UTF-8. The replace handler writes
        // U+FFFD for them, where the default one would throw and lose the whole document.
        out.write(doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
    }
    out.close();
    // Checked after close, when nothing more will be written. A failed output takes precedence
    // over the status of unreadable files.
    if (out.failed()) {
        std::fprintf(stderr, "phonalis-scan: cannot write output: %s\n", out.reason().c_str());
        return exitOutputFailed;
    }
    return status;
}

}  // namespace phonalis::scan
