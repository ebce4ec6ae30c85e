// AudioReader on the reader a caller chooses, and the track listing.

#include "phonalis/audio_reader.hpp"
#include "phonalis/audio_tracks.hpp"

#include <cerrno>
#include <string_view>

#include "gstreamer_reader.hpp"

namespace phonalis {

namespace {

// libsndfile's reason for a file in a format it does not know at all (as
// against one it knows and finds damaged, whose reason stands).
constexpr const char* unknownToLibsndfile = "not an audio file libsndfile can read";
constexpr const char* unknownToBoth = "not an audio file libsndfile or GStreamer can read";
constexpr const char* unknownToGStreamer = "not an audio file GStreamer can read";

bool onlyFirstTrack(const std::vector<int>& tracks) { return tracks.empty() || tracks == std::vector<int>{1}; }

void requireOneTrack(const std::vector<int>& tracks) {
    for (const int index : tracks) {
        if (index != 1) {
            throw AudioFileError("track " + std::to_string(index) + " does not exist: the file has 1 audio track");
        }
    }
    if (tracks.size() > 1) {
        throw AudioFileError("track 1 is given twice");
    }
}

// GStreamer's reason where libsndfile did not know the format; that neither
// knows it (with GStreamer's detail, "(This appears to be a text file)")
// where GStreamer knows the file no better.
[[noreturn]] void rethrowAfterLibsndfile(const AudioFileError& gstreamer) {
    if (!detail::gstreamerBuilt) {
        throw AudioFileError(EINVAL, unknownToLibsndfile);
    }
    const std::string reason = gstreamer.what();
    if (reason.starts_with(unknownToGStreamer)) {
        throw AudioFileError(EINVAL, unknownToBoth + reason.substr(std::string_view(unknownToGStreamer).size()));
    }
    throw gstreamer;
}

}  // namespace

AudioReader AudioReader::open(const std::string& path, const ReaderOptions& options) {
    const bool gstreamerOnly = options.reader == ReaderChoice::GStreamer ||
                               (options.reader == ReaderChoice::Auto && !onlyFirstTrack(options.tracks) && path != "-");
    if (gstreamerOnly) {
        return AudioReader(detail::openGStreamerReader(path, options.tracks));
    }
    if (options.reader == ReaderChoice::Libsndfile || path == "-") {
        // Opened first: a file libsndfile cannot read says so, not that it has one track.
        AudioReader reader(path, options.stop);
        requireOneTrack(options.tracks);
        return reader;
    }
    try {
        return AudioReader(path, options.stop);
    } catch (const AudioFileError& e) {
        if (e.what() != std::string(unknownToLibsndfile)) {
            throw;
        }
    }
    try {
        return AudioReader(detail::openGStreamerReader(path, options.tracks));
    } catch (const AudioFileError& e) {
        rethrowAfterLibsndfile(e);
    }
}

std::vector<AudioTrack> audioTracks(const std::string& path, ReaderChoice reader) {
    if (reader == ReaderChoice::GStreamer) {
        return detail::gstreamerTracks(path);
    }
    try {
        const AudioReader file(path);
        AudioTrack track;
        track.index = 1;
        track.codec = file.encoding();
        track.sampleRate = file.sampleRate();
        track.channels = file.channels();
        track.roles = file.roles();
        if (!track.roles.empty()) {
            track.labels = file.labels();
        }
        return {track};
    } catch (const AudioFileError& e) {
        if (reader == ReaderChoice::Libsndfile || path == "-" || e.what() != std::string(unknownToLibsndfile)) {
            throw;
        }
    }
    try {
        return detail::gstreamerTracks(path);
    } catch (const AudioFileError& e) {
        rethrowAfterLibsndfile(e);
    }
}

ReaderChoice readerFor(const std::string& path, const ReaderOptions& options) {
    if (options.reader != ReaderChoice::Auto) {
        return options.reader;
    }
    if (path == "-") {
        return ReaderChoice::Libsndfile;
    }
    if (!onlyFirstTrack(options.tracks)) {
        return ReaderChoice::GStreamer;
    }
    try {
        const AudioReader file(path);
    } catch (const AudioFileError& e) {
        if (detail::gstreamerBuilt && e.what() == std::string(unknownToLibsndfile)) {
            return ReaderChoice::GStreamer;
        }
    }
    return ReaderChoice::Libsndfile;
}

bool gstreamerReaderAvailable() { return detail::gstreamerBuilt; }

}  // namespace phonalis
