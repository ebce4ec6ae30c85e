#pragma once

// A normalised copy of an audio file: the input gained to a target loudness
// under a true-peak ceiling (by gain alone, or through the true-peak
// limiter), written in the input's own format and layout, measured again
// from the file written and checked before it is renamed into place.

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "phonalis/audio_reader.hpp"
#include "phonalis/channel_layout.hpp"
#include "phonalis/export.hpp"
#include "phonalis/programme.hpp"
#include "phonalis/true_peak_limiter.hpp"
#include "phonalis/types.hpp"

namespace phonalis {

// The container of the copy of a file read through GStreamer (MP4, MXF, ...):
// 24-bit FLAC or WAV, since re-encoding its lossy or video-bound audio is not
// this copy's job, and a lossless copy holds the gained samples as they are.
enum class CopyFormat { Flac, Wav };

struct CopyOptions {
    double targetLufs = -23.0;  // -70 to 0 LUFS
    double ceilingDbtp = -1.0;  // -60 to 0 dBTP: the copy's true peak stays at or below it
    // The input's figures as measured, with true peak (measureAudioFile with
    // the reader, tracks and roles below); null: the input is measured first.
    const ProgrammeResult* measured = nullptr;
    // One track of this album: the gain is the album's to the target, so the
    // album reaches it and the tracks keep their levels (with the limiter,
    // each track goes to where that gain puts it).
    const ProgrammeResult* album = nullptr;
    // Reach the target through a TruePeakLimiter at the ceiling instead of
    // lowering the gain (normaliseWithLimiter: up to 4 passes of gain,
    // limiting and measurement, then the copy written once at the gain
    // found); refused (LimitingRefused) beyond maxReductionDb of limiting.
    bool limiter = false;
    double maxReductionDb = 6.0;  // 0 to 60 dB
    double lookAheadMs = 2.0;     // as TruePeakLimiterOptions
    double releaseMs = 100.0;
    // The library and tracks that measured the input (Auto: the one that reads it).
    ReaderOptions reader{ReaderChoice::Auto, {}, nullptr};
    // The layout the input was measured with (a layout given for it, else its
    // own): the limiter measures with its roles, and the copy of a file read
    // through GStreamer carries it. None: the input's own, as its reader gives it.
    std::optional<ChannelLayout> layout;
    // How the copy (and, with the limiter, each pass) is measured
    // (ProgrammeOptions::roles); empty: the copy by its own container, the
    // passes with the roles of `layout`.
    std::vector<Channel> roles;
    // The copy of a file read through GStreamer; files libsndfile reads keep their own format.
    CopyFormat containerFormat = CopyFormat::Flac;
    // The input's decoded blocks, kept while it was measured (AudioReader's
    // blocks, in order, all of them); null or empty: it is decoded again
    // (once for each pass of the limiter).
    const std::vector<SampleBlock>* samples = nullptr;
    // Read between blocks and between the steps of the write: once true, the
    // write is undone (no temporary left, the output as it was) and
    // WriteCancelled (file_transaction.hpp) or MeasurementStopped thrown.
    const std::atomic<bool>* cancel = nullptr;
};

// What was written.
struct NormalisedCopy {
    double gainDb = 0.0;       // the gain applied (with the limiter: before it), dB
    // The gain to the target: the target minus the input's (or the album's)
    // loudness; 0 when unchanged.
    double wantedDb = 0.0;
    // Gain alone: lowered below wantedDb so that the true peak stays at the
    // ceiling (also when the copy's rounding asked for a little more).
    bool limited = false;
    bool albumGain = false;     // the gain is the album's
    bool unchanged = false;     // nothing to normalise (silence, under 400 ms): gain 0
    bool decodedAgain = false;  // no kept blocks: the input was decoded again
    bool limiter = false;       // through the limiter
    LimiterStatistics limiterStatistics;  // with the limiter: what it did in the pass written
    int passes = 0;                       // with the limiter: passes of the gain search
    ProgrammeResult loudness;             // the copy, measured from the file written
    // Written, but its folder could not be flushed (a power loss may still
    // lose the new file).
    std::string warning;
};

// A target the limiter would reach only with more than maxReductionDb of
// gain reduction: "reaching -16.0 LUFS under -1.0 dBTP needs at least 7.4 dB
// of limiting, more than the 6.0 dB allowed". Nothing is written.
class PHONALIS_API LimitingRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes the copy of `input` to `output` as a transaction: a temporary
// beside `output` (FileTransaction), renamed onto it only once checked.
//
// A file libsndfile reads is copied in its own format (the same major format
// and subtype, rate and channels) with its channel layout (a WAV channel
// mask whatever mask it is, the channel map of another container; one the
// format cannot carry is refused with the reason); a file read through
// GStreamer as 24-bit FLAC or WAV (CopyOptions::containerFormat) with the
// layout measured: a WAV copy writes it as its WAVE_FORMAT_EXTENSIBLE mask,
// a FLAC copy as the WAVEFORMATEXTENSIBLE_CHANNEL_MASK comment (RFC 9639
// section 8.6.2) where FLAC's default order for the count is not the
// layout. Integer formats get the gain in double, rounded to the nearest
// value the format holds.
//
// The gain (normalisationGain) is the target's, lowered where the true peak
// would pass the ceiling; with the limiter it is found by
// normaliseWithLimiter and the copy is limited at the ceiling. The copy is
// then measured from the file written: when its rounding (or a lossy codec)
// put its true peak above the ceiling, the gain (with the limiter: the gain
// and the limiter's ceiling) is lowered by the excess and a margin, and the
// copy encoded again (at most four rounds). It is checked against its input
// (format, rate, channel count, layout and mask, frame count, a header that
// describes it), flushed and renamed into place.
//
// Throws std::invalid_argument for options out of range, AudioFileError for
// an input that cannot be read, LimitingRefused, std::runtime_error with the
// reason when the input's header does not describe it ("its header does not
// describe the file, so no copy is made from it: ...") or the copy cannot be
// written or fails a check (the output is then as it was), and
// WriteCancelled or MeasurementStopped once CopyOptions::cancel is set. An
// output that is the input itself (the same device and inode: a link, another
// spelling) is refused with std::invalid_argument before anything is read.
PHONALIS_API NormalisedCopy writeNormalisedCopy(const std::string& input, const std::string& output,
                                                const CopyOptions& options);

}  // namespace phonalis
