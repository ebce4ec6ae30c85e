#pragma once

// Loudness tags written to a user's file: ReplayGain 2.0 (against -18 LUFS)
// and, in Opus, R128 gains (against -23 LUFS, RFC 7845), each file replaced
// by a checked, tagged copy of itself so that no write can lose its audio.

#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "phonalis/audio_digest.hpp"
#include "phonalis/audio_reader.hpp"
#include "phonalis/export.hpp"
#include "phonalis/programme.hpp"

namespace phonalis {

// The loudness references of the two tag families.
inline constexpr double replayGainReferenceLufs = -18.0;  // ReplayGain 2.0
inline constexpr double r128ReferenceLufs = -23.0;        // R128_*_GAIN in Opus

// Tags in the order they are written: ("REPLAYGAIN_TRACK_GAIN", "-6.54 dB"), ...
using TagFields = std::vector<std::pair<std::string, std::string>>;

// How a file takes tags: Xiph comments (FLAC, Ogg Vorbis, Opus), ID3v2 TXXX
// frames (MP3; WAV, any RIFF WAVE file, and AIFF through their ID3v2 chunk),
// iTunes freeform atoms (MP4, M4A). None: it takes none that can be written.
enum class TagFormat { None, Flac, OggVorbis, Opus, Mp3, Wav, Aiff, Mp4 };

// "FLAC", "Ogg Vorbis", "Opus", "MP3", "WAV", "AIFF", "MP4"; "none".
PHONALIS_API std::string_view tagFormatName(TagFormat format);

// Q7.8 of `gainDb`, rounded to nearest (ties away from zero) and held to the
// 16-bit range.
PHONALIS_API int q78(double gainDb);

// The loudness tags of a programme in files of `format`: for Opus
// R128_TRACK_GAIN (and R128_ALBUM_GAIN with an album), a Q7.8 integer of dB
// against -23 LUFS, round(256 x (-23 - L)); for every other format
// REPLAYGAIN_TRACK_GAIN / _PEAK (and _ALBUM_ with an album), "-6.54 dB"
// against -18 LUFS and the linear peak "0.988553" (the true peak, or the
// sample peak when the true peak was not measured); in MP4 the same as the
// atoms "----:com.apple.iTunes:replaygain_track_gain", ... in lower case, as
// the players that read ReplayGain from MP4 files look for them. Empty when
// the programme has nothing to normalise (silence, under 400 ms); album
// fields only for an album that has.
PHONALIS_API TagFields loudnessTags(TagFormat format, const ProgrammeResult& track,
                                    const ProgrammeResult* album = nullptr);

struct TagOptions {
    // Plan and check only: nothing is written.
    bool dryRun = false;
    // A file with several hard links is tagged in place (a copy renamed over
    // one of its names would part it from the others), with every signal of
    // the calling thread held off for the write; without it such a file is
    // refused.
    bool inPlace = false;
    // The tagged file gets the time of tagging as its modification time
    // (false: it keeps its access and modification times).
    bool touch = false;
    // The library and tracks that measured the file (Auto: the one that reads
    // it), so that the tagged copy is checked by the same decoding. Only
    // files measured on their first track alone can be tagged: players take
    // a file's tags for its first audio track.
    ReaderOptions reader{ReaderChoice::Auto, {}, nullptr};
    // The digest of the samples decoded when the file was measured (taken
    // through the same reader): the tagged copy must decode to exactly
    // these. Null: the file is decoded once more before it is tagged, and
    // must then hold as many frames as were measured.
    const AudioDigest* measured = nullptr;
    // Read between the steps of a write: once true, the write under way is
    // undone (the file left as it was) and WriteCancelled thrown. An in-place
    // write, once begun, is finished.
    const std::atomic<bool>* cancel = nullptr;
};

// What tagging a file would do: the format and fields, or why it cannot be
// tagged (an error) or has nothing to tag (a note, no error).
struct TagPlan {
    TagFormat format = TagFormat::None;
    TagFields fields;
    bool inPlace = false;  // tagged in place (several hard links and TagOptions::inPlace)
    std::string error;     // "tags cannot be written to this format (...)", "cannot write to it: ..."
    std::string note;      // "nothing to tag: silence or under 400 ms"
    // Refused for its hard links ("it has 2 hard links, which replacing it
    // would separate"), so that a front end can name its in-place option.
    bool separatesLinks = false;

    bool writable() const noexcept { return error.empty() && note.empty(); }
};

// The plan of tagging the file at `path`, measured as `track` (and one track
// of `album`, when given), without writing anything: it is refused when it
// was measured on other tracks than its first alone, when its format takes no
// tags (CAF, W64, RF64, and containers GStreamer reads other than MP4 and
// M4A), when its header does not describe it (a streamed or truncated WAV,
// anything libsndfile had to repair: AudioReader::headerProblem), when it is
// not a regular file, cannot be written, or its folder cannot take the
// tagged copy, and when it has several hard links without
// TagOptions::inPlace. Never throws for a file's sake: what stops it is in
// the plan.
PHONALIS_API TagPlan planTags(const std::string& path, const ProgrammeResult& track, const ProgrammeResult* album,
                              const TagOptions& options);

// What writeTags did.
struct TagResult {
    TagPlan plan;          // the fields written (with dryRun: that would be)
    bool written = false;  // the tagged file is in place
    // Tagged, but its folder could not be flushed (the new file is in
    // place; a power loss may still bring the old one back).
    std::string warning;
};

// Tags the file: planTags, then the write as a transaction. The file is
// copied beside itself, the copy tagged (tags of the same name replaced, in
// any case; in Opus every REPLAYGAIN_* comment removed, RFC 7845 section
// 5.2.1; the audio data left as it is), checked (the tags read back, its
// header sound, its frame count, and its samples decoded by the reader that
// measured the file identical to those measured), flushed and renamed over
// the file, which keeps its permissions, owner (where the process may set
// it) and, without TagOptions::touch, its times; a symbolic link stays a
// link to the tagged file. In place (TagOptions::inPlace) the file's bytes
// are first kept in a temporary beside it and put back should the check
// fail. With dryRun the plan is checked and nothing written. Throws
// std::runtime_error with the reason when the plan refuses the file or the
// write or its check fails (the file is then byte for byte as it was), and
// WriteCancelled (file_transaction.hpp) when TagOptions::cancel undid it. A
// programme with nothing to tag returns the plan's note, written false.
PHONALIS_API TagResult writeTags(const std::string& path, const ProgrammeResult& track, const ProgrammeResult* album,
                                 const TagOptions& options);
// The write of a plan planTags made for the same file and options (for a
// caller that plans every file first); the plan is not made again.
PHONALIS_API TagResult writeTags(const std::string& path, const TagPlan& plan, const ProgrammeResult& track,
                                 const TagOptions& options);

}  // namespace phonalis
