// The names front ends give the readers and the tracks of a file.

#include <charconv>
#include <stdexcept>
#include <string>

#include "phonalis/audio_tracks.hpp"

namespace phonalis {

namespace {

// Track numbers beyond any file's; keeps "1-999999999" from filling memory.
constexpr int maxTrack = 4096;

// The whole piece must be digits: "3x" stops before its end, " 3" and an empty piece do not parse,
// and a number too large for int sets the error. `whole` serves only the message.
int trackNumber(std::string_view text, std::string_view whole) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1 || value > maxTrack) {
        throw std::invalid_argument("tracks '" + std::string(whole) + "': '" + std::string(text) +
                                    "' is not a track number (1 to 4096)");
    }
    return value;
}

}  // namespace

// Auto leaves the switch by break and shares the final return, so there is no default to hide an
// enumerator without a case.
std::string_view readerName(ReaderChoice reader) {
    switch (reader) {
        case ReaderChoice::Libsndfile: return "libsndfile";
        case ReaderChoice::GStreamer: return "gstreamer";
        case ReaderChoice::Auto: break;
    }
    return "auto";
}

// Compares with readerName(), so the two directions cannot drift apart. The match is exact, case
// included.
ReaderChoice readerChoiceNamed(std::string_view name) {
    for (const ReaderChoice choice : {ReaderChoice::Auto, ReaderChoice::Libsndfile, ReaderChoice::GStreamer}) {
        if (name == readerName(choice)) {
            return choice;
        }
    }
    throw std::invalid_argument("unknown reader '" + std::string(name) + "': libsndfile, gstreamer or auto");
}

// "1,3-5" gives 1, 3, 4, 5. Order and duplicates are kept as written.
std::vector<int> parseTrackList(std::string_view text) {
    std::vector<int> tracks;
    std::string_view rest = text;
    for (;;) {
        const std::size_t comma = rest.find(',');
        // Without a comma the count is npos, which takes all that is left.
        const std::string_view item = rest.substr(0, comma);
        const std::size_t dash = item.find('-');
        if (dash == std::string_view::npos) {
            tracks.push_back(trackNumber(item, text));
        } else {
            const int first = trackNumber(item.substr(0, dash), text);
            const int last = trackNumber(item.substr(dash + 1), text);
            // "2-2" is valid and gives the one track.
            if (last < first) {
                throw std::invalid_argument("tracks '" + std::string(text) + "': the range '" + std::string(item) +
                                            "' runs backwards");
            }
            for (int t = first; t <= last; ++t) {
                tracks.push_back(t);
            }
        }
        if (comma == std::string_view::npos) {
            return tracks;
        }
        // After a trailing comma the rest is empty, and the next round throws on it.
        rest = rest.substr(comma + 1);
    }
}

}  // namespace phonalis
