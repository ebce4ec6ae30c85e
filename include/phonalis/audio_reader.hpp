#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "phonalis/channel_layout.hpp"
#include "phonalis/export.hpp"
#include "phonalis/types.hpp"

namespace phonalis {

namespace detail {
class ReaderBackend;
}

// A file that cannot be read as audio. The message is the reason in the
// user's terms ("no such file", "permission denied", "is a folder", "not an
// audio file libsndfile can read", ...), without the file's name, so that a
// caller can put the name in front of it. errorNumber() is the errno value of
// the cause, as open(2) would give it where the system gave one (ENOENT,
// ENOTDIR, EACCES, EISDIR, ...); otherwise EINVAL for data that libsndfile
// does not read as audio, ENOTSUP for a channel count or sample rate outside
// what the library measures, ENODATA for a file without frames, and EIO for
// a file whose decoding fails part-way.
class PHONALIS_API AudioFileError : public std::runtime_error {
public:
    AudioFileError(int errorNumber, const std::string& reason)
        : std::runtime_error(reason), errorNumber_(errorNumber) {}
    // A reason without a system cause: errorNumber() is EIO.
    explicit AudioFileError(const std::string& reason) : AudioFileError(EIO, reason) {}

    int errorNumber() const noexcept { return errorNumber_; }

private:
    int errorNumber_;
};

// Thrown by a reader, and by a measurement between blocks, once the caller's
// stop flag is set.
class PHONALIS_API MeasurementStopped : public std::runtime_error {
public:
    MeasurementStopped() : std::runtime_error("measurement stopped") {}
};

// A file that held fewer frames than its header promised, or that changed
// size while it was read: "truncated: the header promises 240000 frames,
// 215998 were read". Its figures would be those of a part of the file.
class PHONALIS_API TruncatedAudioError : public AudioFileError {
public:
    using AudioFileError::AudioFileError;
};

// Interleaved frames of one read, kept in the sample width of the file.
struct PHONALIS_API SampleBlock {
    std::variant<std::vector<short>, std::vector<int>, std::vector<float>, std::vector<double>> samples;
    std::uint64_t frames = 0;

    // The samples from frame `first` on, as the meter takes them.
    FrameData frameData(std::uint64_t first, int channels) const;
};

// Which library decodes a file: libsndfile, GStreamer (MP4, M4A, MOV, MXF,
// Matroska, WebM, MPEG-TS, ...), or, with Auto, libsndfile for every file it
// recognises and GStreamer for the others.
enum class ReaderChoice { Auto, Libsndfile, GStreamer };

// How AudioReader opens a file.
struct PHONALIS_API ReaderOptions {
    ReaderChoice reader = ReaderChoice::Auto;
    // The audio tracks to read, numbered from 1 in the file's order
    // (audioTracks lists them); several tracks are read as one programme,
    // their channels one after the other in the order given. Empty: the
    // first audio track. libsndfile reads files of one track.
    std::vector<int> tracks;
    // Ends a wait on a stream (standard input, a pipe, a FIFO) once set; may
    // be null.
    const std::atomic<bool>* stop = nullptr;
};

// Reads an audio file through libsndfile in blocks of interleaved frames, in
// the width closest to the file's own encoding: 8- and 16-bit formats as 16-bit
// integers, 24- and 32-bit PCM as 32-bit integers, double as double and
// everything else (float, lossy codecs) as float, so that nothing is converted
// further than the file requires. A FLAC file of 8, 16 or 24 bits that
// libsndfile opened by its path is decoded by libFLAC straight into the
// blocks: what libsndfile's reading gives (samples, frames per read, end and
// errors), without its second pass over every sample.
//
// The channels' layout follows the container's channel order, so that every
// channel gets its BS.1770-5 weight:
//   WAV, W64, RF64   the channel mask; without one the WAVE default for the
//                    count (as FLAC's below, 1 to 8 channels); a
//                    WAVE_FORMAT_EXTENSIBLE mask of 0 gives no positions
//   CAF, AIFF        the channel layout chunk, where libsndfile reports it
//                    (its known layouts, up to 6.1); mono and stereo without
//   FLAC             the WAVEFORMATEXTENSIBLE_CHANNEL_MASK comment (RFC 9639
//                    section 8.6.2), else RFC 9639 section 9.1.3: 1 to 8
//                    channels, 7.1 as FL FR FC LFE BL BR SL SR
//   Ogg Vorbis, Opus Vorbis I section 4.3.9 and RFC 7845 section 5.1.1.2
//                    (mapping families 0 and 1): 1 to 8 channels, 5.1 as
//                    FL FC FR RL RR LFE
//   anything else    mono and stereo (MP3, ...)
// A container and count without a defined order (more channels, an Opus
// mapping family 255, a CAF file without a layout libsndfile knows, ...) get
// ChannelLayout::unpositioned: every channel at weight 1.0, none taken for an
// LFE or a surround. The FLAC comment and the Opus family are read from the
// file's header where it can be read again (not from a pipe: there the
// defaults for the count apply, except for FLAC: libsndfile cannot read FLAC
// from a stream, so libFLAC reads a FLAC stream itself, its comment with it,
// and a stream ending before the frames its stream information gives is a
// short read).
//
// The path "-" reads standard input. Opening throws AudioFileError with the
// reason; the reason is the one of this open, also when other threads open
// files at the same time. A path holding a NUL byte is refused with
// std::invalid_argument (the system would read it as the path before the NUL).
// A reader is used from one thread at a time; a moved-from reader may only be
// assigned to or destroyed.
//
// Streams (standard input that is not a file, a pipe or FIFO, a terminal) are
// read on a thread of the reader's own, so that with a stop flag neither the
// open nor a read waits for a stream that sends nothing: within about 100 ms
// of the flag being set, the constructor or read() throws MeasurementStopped.
// A FIFO without a writer is opened at once and waited on in the same way.
class PHONALIS_API AudioReader {
public:
    enum class Width { Int16, Int32, Float32, Float64 };

    // libsndfile alone.
    explicit AudioReader(const std::string& path);
    // The reader and tracks of `options`. With GStreamer, samples are decoded
    // on GStreamer's threads a few blocks ahead of `read`, as 32-bit float
    // (64-bit for 32-bit integer and double sources), at the stream's own
    // rate and channel count; roles come from the channel positions GStreamer
    // reports and are empty where it reports none. Throws AudioFileError:
    // besides the reasons above, "no GStreamer reader in this build", "no
    // decoder for E-AC-3 in this installation", "no audio track", "track 3
    // does not exist: the file has 2 audio tracks", "not an audio file
    // libsndfile or GStreamer can read" (Auto), ...
    AudioReader(const std::string& path, const ReaderOptions& options);
    ~AudioReader();
    AudioReader(AudioReader&&) noexcept;
    AudioReader& operator=(AudioReader&&) noexcept;
    AudioReader(const AudioReader&) = delete;
    AudioReader& operator=(const AudioReader&) = delete;

    int channels() const;
    long sampleRate() const;
    // As the file's header gives it; reading may end earlier.
    std::uint64_t frames() const;
    Width width() const;
    const std::string& container() const;
    const std::string& encoding() const;
    // libsndfile's format code of the file (major format | subtype), for
    // writing a file of the same kind; 0 for a file read through GStreamer.
    int sndfileFormat() const;
    // libsndfile's channel map of the file (SF_CHANNEL_MAP_* values, one per
    // channel, from a channel mask or layout chunk), for writing a file of
    // the same kind with the same channels; empty when libsndfile reports none.
    const std::vector<int>& sndfileChannelMap() const;
    // The file's channel layout, by its container (above); its name is its
    // BS.2051 labels ("M+030,M-030,M+000,LFE1,M+110,M-110"; "-" for a
    // channel of no known position).
    const ChannelLayout& layout() const;
    // The layout's roles, one per channel.
    const std::vector<Channel>& roles() const;
    // The layout's short names, one per channel ("L", "R", "C", "LFE", "Ls",
    // ..., "-").
    const std::vector<std::string>& labels() const;
    // The channel mask the file declares: a WAV, W64 or RF64 file's
    // WAVE_FORMAT_EXTENSIBLE mask, a FLAC file's mask comment, or the mask of
    // a CAF or AIFF channel layout whose positions are in mask-bit order; 0
    // otherwise (also for a container's default order).
    std::uint32_t channelMask() const;
    // Libsndfile or GStreamer: the library that reads the file.
    ReaderChoice reader() const;
    // The tracks read, numbered from 1 ({1} for libsndfile).
    const std::vector<int>& tracks() const;

    // Why the container's header does not describe the file as it is, so
    // that nothing should be written back from this reading (tags, a copy):
    // a WAV data chunk claiming more bytes than the file holds ("truncated:
    // its data chunk claims 960000 bytes, the file holds 863995"), sizes of a
    // stream (0xFFFFFFFF), a RIFF, RF64, Wave64 or AIFF size that is not the
    // file's, a chunk running past the end, or any value libsndfile had to
    // repair on opening. Empty when the header can be trusted, and for
    // standard input and other streams beyond what libsndfile repaired.
    const std::string& headerProblem() const;
    // The frames the header promises: frames() or, for a file cut short that
    // libsndfile reads only as far as it goes, more.
    std::uint64_t promisedFrames() const;
    // After the last read(): why `framesRead` frames fall short of what the
    // header promised, or that the file changed size since it was opened
    // (regular files; MP3 files only with a frame count in a VBR header);
    // empty when the read was whole.
    std::string shortRead(std::uint64_t framesRead) const;

    // Fills `block` with up to `maxFrames` frames; returns the count, 0 at the
    // end. Throws AudioFileError ("decoding failed: ...", or "reading failed:
    // ..." for a stream) when the file cannot be read further, and
    // MeasurementStopped once the stop flag ended a stream early.
    std::uint64_t read(SampleBlock& block, std::uint64_t maxFrames);

private:
    explicit AudioReader(std::unique_ptr<detail::ReaderBackend> backend);
    // libsndfile; `stop` (may be null) ends a wait on a stream.
    AudioReader(const std::string& path, const std::atomic<bool>* stop);
    static AudioReader open(const std::string& path, const ReaderOptions& options);

    struct Impl;
    const Impl& impl() const;
    std::unique_ptr<Impl> impl_;
};

}  // namespace phonalis
