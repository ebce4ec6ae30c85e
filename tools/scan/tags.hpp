#pragma once

#include <string>
#include <utility>
#include <vector>

#include "results.hpp"

namespace CLI {
class App;
}

namespace phonalis::scan {

// --tag and --dry-run as given.
struct TagOptions {
    bool tag = false;
    bool dryRun = false;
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
// FLAC and Ogg Vorbis / Opus through their Xiph comments, MP3 through ID3v2
// TXXX frames, WAV and AIFF through their ID3v2 chunk; the audio data is left
// as it is. With dryRun nothing is written. The outcome is in each result's
// `tags`; a file that cannot be tagged has its reason there and the others
// are still tagged.
void writeLoudnessTags(const TagOptions& options, std::vector<FileResult>& results, const AlbumResult* album);

}  // namespace phonalis::scan
