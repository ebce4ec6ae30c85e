#pragma once

#include <string>
#include <utility>
#include <vector>

#include "results.hpp"

namespace CLI {
class App;
}

namespace phonalis::scan {

// --tag, --dry-run, --tag-in-place and --touch as given.
struct TagOptions {
    bool tag = false;
    bool dryRun = false;
    bool inPlace = false;  // files with several hard links are tagged in place
    bool touch = false;    // tagged files get the time of tagging as their modification time
};

void addTagOptions(CLI::App& app, TagOptions& options);

// The loudness references of the two tag families.
inline constexpr double replayGainReference = -18.0;  // LUFS, ReplayGain 2.0
inline constexpr double r128Reference = -23.0;        // LUFS, R128_*_GAIN in Opus

// The tags for a file of libsndfile format `format` (major format and
// subtype): for Opus R128_TRACK_GAIN (and R128_ALBUM_GAIN with an album), a
// Q7.8 integer of dB against -23 LUFS, round(256 x (-23 - L)); for every
// other format REPLAYGAIN_TRACK_GAIN / _PEAK (and _ALBUM_ with an album),
// "-6.54 dB" against -18 LUFS and the linear peak "0.988553" (the true peak,
// or the sample peak when the true peak was not measured). Empty when the
// file has nothing to normalise (silence, under 400 ms).
std::vector<std::pair<std::string, std::string>> loudnessTags(int format, const ProgrammeResult& track,
                                                              const ProgrammeResult* album);

// Q7.8 of `gainDb`, rounded to nearest (ties away from zero) and held to the
// 16-bit range.
int q78(double gainDb);

// Tags every measured file (with the album's gains when there is an album):
// FLAC and Ogg Vorbis / Opus through their Xiph comments (R128 gains in Opus
// replace any REPLAYGAIN_* comment, RFC 7845 section 5.2.1), MP3 through
// ID3v2 TXXX frames, WAV (also WAVE_FORMAT_EXTENSIBLE) and AIFF through their
// ID3v2 chunk, MP4 and M4A files (read through GStreamer) through iTunes
// freeform atoms "----:com.apple.iTunes:replaygain_track_gain" and so on;
// the audio data is left as it is. Other containers that GStreamer reads
// (MOV, MXF, Matroska, WebM, MPEG-TS, ...) are refused, and so is a file
// measured on tracks other than its first alone.
//
// Each file is written as a transaction: copied beside itself, the copy
// tagged, checked (the tags read back, the copy decoding, through the reader
// that measured the file, to exactly the samples measured, the same frame
// count, a header that describes it),
// flushed and renamed over the file, which keeps its permissions, owner and
// (without --touch) times. A file with several hard links is refused, or
// with --tag-in-place tagged in place with every signal held off, its bytes
// kept aside to be put back should the check fail. A file is refused before
// anything is written when its format takes no tags, its header does not
// describe it, or it or its folder cannot be written; --dry-run runs the
// same checks and writes nothing. The outcome is in each result's `tags`:
// written only once the new file is in place. Once interruptRequested() no
// further file is started; writeCancelRequested() undoes the writes under
// way. Files are tagged `jobs` at a time (at most 16), those in place one at
// a time after them with no other thread running.
void writeLoudnessTags(const TagOptions& options, std::vector<FileResult>& results, const AlbumResult* album,
                       unsigned jobs);

}  // namespace phonalis::scan
