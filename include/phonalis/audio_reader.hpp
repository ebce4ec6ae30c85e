#pragma once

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

// A file that cannot be read as audio. The message is the reason in the
// user's terms ("no such file", "permission denied", "is a folder", "not an
// audio file libsndfile can read", ...), without the file's name, so that a
// caller can put the name in front of it.
class PHONALIS_API AudioFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Interleaved frames of one read, kept in the sample width of the file.
struct PHONALIS_API SampleBlock {
    std::variant<std::vector<short>, std::vector<int>, std::vector<float>, std::vector<double>> samples;
    std::uint64_t frames = 0;

    // The samples from frame `first` on, as the meter takes them.
    FrameData frameData(std::uint64_t first, int channels) const;
};

// Reads an audio file through libsndfile in blocks of interleaved frames, in
// the width closest to the file's own encoding: 8- and 16-bit formats as 16-bit
// integers, 24- and 32-bit PCM as 32-bit integers, double as double and
// everything else (float, lossy codecs) as float, so that nothing is converted
// further than the file requires.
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
// defaults for the count apply).
//
// The path "-" reads standard input. Opening throws AudioFileError with the
// reason; the reason is the one of this open, also when other threads open
// files at the same time. A reader is used from one thread at a time; a
// moved-from reader may only be assigned to or destroyed.
class PHONALIS_API AudioReader {
public:
    enum class Width { Int16, Int32, Float32, Float64 };

    explicit AudioReader(const std::string& path);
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
    // writing a file of the same kind.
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

    // Fills `block` with up to `maxFrames` frames; returns the count, 0 at the
    // end. Throws AudioFileError ("decoding failed: ...") when the file cannot
    // be decoded further.
    std::uint64_t read(SampleBlock& block, std::uint64_t maxFrames);

private:
    struct Impl;
    const Impl& impl() const;
    std::unique_ptr<Impl> impl_;
};

}  // namespace phonalis
