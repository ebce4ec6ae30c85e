#pragma once

// The audio tracks of a file and the names front ends give the readers and
// tracks (`--reader gstreamer`, `--tracks 1-6`, `reader="gstreamer"`).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "phonalis/audio_reader.hpp"
#include "phonalis/export.hpp"
#include "phonalis/types.hpp"

namespace phonalis {

// One audio track as the container describes it.
struct PHONALIS_API AudioTrack {
    int index = 0;        // from 1, in the file's own order
    std::string codec;    // "MPEG-4 AAC", "Opus", "Signed 16 bit PCM", ...
    long sampleRate = 0;  // 0 when no decoder is installed and the container does not say
    int channels = 0;     // likewise
    // The roles and short names ("L", "R", "C", "LFE", ...) of the channel
    // positions the decoder or container gives; empty when it gives none.
    std::vector<Channel> roles;
    std::vector<std::string> labels;
    std::string language;  // as the container gives it ("eng", "de"), else empty
    std::string title;     // the track's own title, else empty
    // False when no decoder for the codec is installed (reading the track
    // then fails with "no decoder for ... in this installation").
    bool decodable = true;
};

// The audio tracks of the file at `path`, in the file's order. Auto lists a
// file libsndfile reads as its one track and asks GStreamer for the others.
// Throws AudioFileError as AudioReader does; a file without audio tracks
// gives "no audio track".
PHONALIS_API std::vector<AudioTrack> audioTracks(const std::string& path, ReaderChoice reader = ReaderChoice::Auto);

// The library that AudioReader(path, options) reads the file with, found by
// opening it as that would, without decoding: GStreamer when options choose
// it, or, under Auto, for tracks other than the first alone and for a file
// whose format libsndfile does not recognise (in a build with GStreamer);
// libsndfile otherwise, also for a file that cannot be opened at all.
PHONALIS_API ReaderChoice readerFor(const std::string& path, const ReaderOptions& options);

// Whether this build reads files through GStreamer.
PHONALIS_API bool gstreamerReaderAvailable();

// "auto", "libsndfile", "gstreamer", and back; readerChoiceNamed throws
// std::invalid_argument for another name ("unknown reader 'x': libsndfile,
// gstreamer or auto").
PHONALIS_API std::string_view readerName(ReaderChoice reader);
PHONALIS_API ReaderChoice readerChoiceNamed(std::string_view name);

// Track numbers as a front end takes them: "3", "1-6", "1,2,5-6". Throws
// std::invalid_argument naming what is wrong ("tracks '1-x': ...").
PHONALIS_API std::vector<int> parseTrackList(std::string_view text);

}  // namespace phonalis
