#include "flac_decoder.hpp"

#include <FLAC/stream_decoder.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "channel_metadata.hpp"

namespace phonalis::detail {

namespace {

// libsndfile's texts for what can go wrong while it decodes FLAC, as
// sf_strerror gives them, so that a damaged file fails alike through either.
constexpr const char* lostSync = "Error : flac decoder lost sync.";
constexpr const char* badHeader = "Error : bad flac header.";
constexpr const char* unknownError = "Error : unknown error in flac decoder.";
constexpr const char* channelsChanged = "Error : flac channel changed mid stream.";
constexpr const char* internalError = "Unspecified internal error.";
// The most samples libsndfile asks of one decoding loop (its READ_LOOP_MAX_LEN).
constexpr std::uint64_t loopValues = 0x10000 * 3 * 5 * 7;

bool readAll(int fd, std::uint64_t offset, void* into, std::size_t n) {
    auto* bytes = static_cast<unsigned char*>(into);
    while (n > 0) {
        const ssize_t got = pread(fd, bytes, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        bytes += got;
        n -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

// Where libsndfile starts the FLAC stream: after every ID3v2 tag in front of
// it, each ten bytes and the size in its header (a footer is not counted),
// as long as the tag ends before the file does; 0 without tags. Past the
// tags it must find "fLaC", else the file is not one it read as FLAC.
bool streamStart(int fd, std::uint64_t length, std::uint64_t& start) {
    start = 0;
    for (;;) {
        unsigned char head[10];
        if (!readAll(fd, start, head, sizeof head)) {
            return false;
        }
        if (std::memcmp(head, "fLaC", 4) == 0) {
            return true;
        }
        if (std::memcmp(head, "ID3", 3) != 0 || head[3] < 2 || head[3] > 4) {
            return false;
        }
        const std::uint64_t size = std::uint64_t{head[6] & 0x7Fu} << 21 | std::uint64_t{head[7] & 0x7Fu} << 14 |
                                   std::uint64_t{head[8] & 0x7Fu} << 7 | std::uint64_t{head[9] & 0x7Fu};
        if (start + size + 10 >= length) {
            return false;
        }
        start += size + 10;
    }
}

template <typename T>
T* buffer(SampleBlock& block, std::size_t values) {
    if (!std::holds_alternative<std::vector<T>>(block.samples)) {
        block.samples.emplace<std::vector<T>>();
    }
    auto& v = std::get<std::vector<T>>(block.samples);
    v.resize(values);
    return v.data();
}

// `frames` frames of the decoder's channel arrays from `first` on,
// interleaved into `out`, each sample through `convert`.
template <typename Out, typename Convert>
void interleave(const FLAC__int32* const* in, std::size_t first, std::size_t frames, int channels, Out* out,
                Convert convert) {
    if (channels == 1) {
        const FLAC__int32* a = in[0] + first;
        for (std::size_t i = 0; i < frames; ++i) {
            out[i] = convert(a[i]);
        }
    } else if (channels == 2) {
        const FLAC__int32* a = in[0] + first;
        const FLAC__int32* b = in[1] + first;
        for (std::size_t i = 0; i < frames; ++i) {
            out[2 * i] = convert(a[i]);
            out[2 * i + 1] = convert(b[i]);
        }
    } else {
        const auto stride = static_cast<std::size_t>(channels);
        for (std::size_t c = 0; c < stride; ++c) {
            const FLAC__int32* a = in[c] + first;
            Out* o = out + c;
            for (std::size_t i = 0; i < frames; ++i) {
                o[i * stride] = convert(a[i]);
            }
        }
    }
}

// The decoding of libsndfile's FLAC reader (flac_read_loop, flac_buffer_copy
// and its callbacks), step for step, with the copy done per channel array. A
// file is read by offset, as libsndfile reads it; a stream as it comes, to
// its end, without seeking.
class FlacDecoder final : public ReaderBackend {
public:
    // A file of `length` bytes whose stream starts at `start`.
    FlacDecoder(int fd, std::uint64_t start, std::uint64_t length, const SF_INFO& info, AudioReader::Width width)
        : fd_(fd), start_(start), fileLength_(length), frames_(static_cast<std::uint64_t>(info.frames)) {
        describe(info, width);
    }
    // A stream, described once its metadata is read.
    explicit FlacDecoder(int fd) : fd_(fd), stream_(true), start_(0), fileLength_(0), frames_(0) {}
    ~FlacDecoder() override {
        if (decoder_ != nullptr) {
            FLAC__stream_decoder_delete(decoder_);
        }
        close(fd_);
    }
    FlacDecoder(const FlacDecoder&) = delete;
    FlacDecoder& operator=(const FlacDecoder&) = delete;

    // Reads the metadata, as libsndfile's open does; false unless it went
    // without an error and describes the stream libsndfile described, of
    // `bits` bits a sample.
    bool open(const SF_INFO& info, int bits) {
        return readMetadata() && streamChannels_ == info.channels && streamRate_ == info.samplerate &&
               streamFrames_ == frames_ && streamBits_ == bits;
    }

    // The stream's metadata, read up to its first frame; false when libFLAC
    // could not read it (error() says why) or it has no stream information.
    bool readMetadata() {
        decoder_ = FLAC__stream_decoder_new();
        if (decoder_ == nullptr) {
            return false;
        }
        if (stream_) {
            FLAC__stream_decoder_set_metadata_respond(decoder_, FLAC__METADATA_TYPE_VORBIS_COMMENT);
        } else {
            FLAC__stream_decoder_set_metadata_respond_all(decoder_);
        }
        if (FLAC__stream_decoder_init_stream(decoder_, readCallback, seekCallback, tellCallback, lengthCallback,
                                             eofCallback, writeCallback, metadataCallback, errorCallback,
                                             this) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
            return false;
        }
        FLAC__stream_decoder_process_until_end_of_metadata(decoder_);
        return error_.empty() && streamInfo_;
    }

    // The stream as its metadata gave it, for a stream.
    void describeStream(SF_INFO& info, AudioReader::Width width) {
        info.channels = streamChannels_;
        info.samplerate = streamRate_;
        info.frames = static_cast<sf_count_t>(streamFrames_);
        frames_ = streamFrames_;
        describe(info, width);
    }

    int streamBits() const noexcept { return streamBits_; }
    const std::optional<std::uint32_t>& channelMask() const noexcept { return channelMask_; }
    const std::string& error() const noexcept { return error_; }

    const StreamDescription& description() const override { return description_; }

    // sf_readf_short or sf_readf_int on the file, and the reader's check of
    // its error after it.
    std::uint64_t read(SampleBlock& block, std::uint64_t maxFrames) override {
        const auto channels = static_cast<std::uint64_t>(description_.channels);
        const std::uint64_t values = maxFrames * channels;
        unsigned char* out = description_.width == AudioReader::Width::Int16
                                 ? reinterpret_cast<unsigned char*>(buffer<short>(block, values))
                                 : reinterpret_cast<unsigned char*>(buffer<int>(block, values));
        const std::size_t sampleBytes = description_.width == AudioReader::Width::Int16 ? sizeof(short) : sizeof(int);
        std::uint64_t got = 0;
        if (maxFrames > 0 && readCurrent_ < frames_) {
            std::uint64_t total = 0;
            while (total < values) {
                const std::uint64_t current = loop(out + total * sampleBytes, std::min(values - total, loopValues));
                if (current == 0) {
                    break;
                }
                total += current;
            }
            got = total / channels;
            // Never past the frames the stream information gives.
            if (readCurrent_ + got <= frames_) {
                readCurrent_ += got;
            } else {
                got = frames_ - readCurrent_;
                readCurrent_ = frames_;
            }
        }
        if (!error_.empty()) {
            throw AudioFileError(EIO, "decoding failed: " + error_);
        }
        block.frames = got;
        return got;
    }

private:
    void describe(const SF_INFO& info, AudioReader::Width width) {
        description_.channels = info.channels;
        description_.sampleRate = info.samplerate;
        description_.frames = frames_;
        description_.width = width;
    }

    // Decodes into `out` up to `length` samples: first what is left of the
    // frame decoded last, then further frames. Returns the samples given.
    std::uint64_t loop(unsigned char* out, std::uint64_t length) {
        out_ = out;
        position_ = 0;
        length_ = length;
        if (FLAC__stream_decoder_get_state(decoder_) > FLAC__STREAM_DECODER_END_OF_STREAM) {
            frame_ = nullptr;
        }
        if (frame_ != nullptr && framePosition_ < frame_->header.blocksize) {
            copy();
        }
        while (position_ < length_) {
            if (!FLAC__stream_decoder_process_single(decoder_)) {
                frame_ = nullptr;
                break;
            }
            if (FLAC__stream_decoder_get_state(decoder_) >= FLAC__STREAM_DECODER_END_OF_STREAM) {
                frame_ = nullptr;
                break;
            }
        }
        out_ = nullptr;
        return position_;
    }

    // As much of the current frame as the read has room for.
    void copy() {
        const auto channels = static_cast<unsigned>(description_.channels);
        if (frame_->header.channels != channels) {
            error_ = channelsChanged;
            return;
        }
        if (frame_->header.blocksize > FLAC__MAX_BLOCK_SIZE) {
            error_ = internalError;
            return;
        }
        if (out_ == nullptr) {
            return;  // the frame stays in the decoder until the next read
        }
        const std::size_t frames = std::min<std::uint64_t>(frame_->header.blocksize - framePosition_,
                                                           (length_ - position_) / channels);
        const int bits = static_cast<int>(frame_->header.bits_per_sample);
        if (description_.width == AudioReader::Width::Int16) {
            short* out = reinterpret_cast<short*>(out_) + position_;
            const int shift = 16 - bits;
            if (shift < 0) {
                interleave(channels_, framePosition_, frames, static_cast<int>(channels), out,
                           [shift](FLAC__int32 x) { return static_cast<short>(x >> -shift); });
            } else {
                interleave(channels_, framePosition_, frames, static_cast<int>(channels), out, [shift](FLAC__int32 x) {
                    return static_cast<short>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(x) << shift));
                });
            }
        } else {
            int* out = reinterpret_cast<int*>(out_) + position_;
            const int shift = 32 - bits;
            interleave(channels_, framePosition_, frames, static_cast<int>(channels), out,
                       [shift](FLAC__int32 x) { return static_cast<int>(static_cast<std::uint32_t>(x) << shift); });
        }
        framePosition_ += static_cast<unsigned>(frames);
        position_ += frames * channels;
    }

    static FlacDecoder& self(void* data) { return *static_cast<FlacDecoder*>(data); }

    static FLAC__StreamDecoderReadStatus readCallback(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                                      void* data) {
        FlacDecoder& d = self(data);
        if (d.stream_) {
            return d.readStream(buffer, bytes);
        }
        std::size_t total = 0;
        while (total < *bytes) {
            const ssize_t got = pread(d.fd_, buffer + total, *bytes - total, static_cast<off_t>(d.start_ + d.offset_));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                if (d.error_.empty()) {
                    d.error_ = std::string("System error : ") + std::strerror(errno) + ".";
                }
                break;
            }
            if (got == 0) {
                break;
            }
            total += static_cast<std::size_t>(got);
            d.offset_ += static_cast<std::uint64_t>(got);
        }
        *bytes = total;
        return total > 0 && d.error_.empty() ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE
                                             : FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }

    // What the stream has sent, up to `bytes`; its end once it ends.
    FLAC__StreamDecoderReadStatus readStream(FLAC__byte buffer[], size_t* bytes) {
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, *bytes);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                error_ = std::string("System error : ") + std::strerror(errno) + ".";
                *bytes = 0;
                return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
            }
            *bytes = static_cast<std::size_t>(got);
            ended_ = got == 0;
            return ended_ ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
        }
    }

    static FLAC__StreamDecoderSeekStatus seekCallback(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* data) {
        FlacDecoder& d = self(data);
        if (d.stream_) {
            return FLAC__STREAM_DECODER_SEEK_STATUS_UNSUPPORTED;
        }
        d.offset_ = offset;
        return d.error_.empty() ? FLAC__STREAM_DECODER_SEEK_STATUS_OK : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    }

    static FLAC__StreamDecoderTellStatus tellCallback(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* data) {
        FlacDecoder& d = self(data);
        if (d.stream_) {
            return FLAC__STREAM_DECODER_TELL_STATUS_UNSUPPORTED;
        }
        *offset = d.offset_;
        return d.error_.empty() ? FLAC__STREAM_DECODER_TELL_STATUS_OK : FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
    }

    // The whole file's length, as libsndfile gives it also when tags come
    // first (so that there the end is found by a read that gets nothing).
    static FLAC__StreamDecoderLengthStatus lengthCallback(const FLAC__StreamDecoder*, FLAC__uint64* length,
                                                          void* data) {
        if (self(data).stream_) {
            return FLAC__STREAM_DECODER_LENGTH_STATUS_UNSUPPORTED;
        }
        *length = self(data).fileLength_;
        return *length == 0 ? FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR : FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
    }

    static FLAC__bool eofCallback(const FLAC__StreamDecoder*, void* data) {
        const FlacDecoder& d = self(data);
        return d.stream_ ? d.ended_ : d.offset_ == d.fileLength_;
    }

    static FLAC__StreamDecoderWriteStatus writeCallback(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                        const FLAC__int32* const buffer[], void* data) {
        FlacDecoder& d = self(data);
        d.frame_ = frame;
        d.framePosition_ = 0;
        d.channels_ = buffer;
        d.copy();
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    static void metadataCallback(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* data) {
        FlacDecoder& d = self(data);
        if (metadata->type == FLAC__METADATA_TYPE_VORBIS_COMMENT && d.stream_) {
            const FLAC__StreamMetadata_VorbisComment& comments = metadata->data.vorbis_comment;
            for (FLAC__uint32 i = 0; i < comments.num_comments; ++i) {
                const std::string_view comment(reinterpret_cast<const char*>(comments.comments[i].entry),
                                               comments.comments[i].length);
                if (channelMaskComment(comment, d.channelMask_)) {
                    break;
                }
            }
            return;
        }
        if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) {
            return;
        }
        const FLAC__StreamMetadata_StreamInfo& info = metadata->data.stream_info;
        if (d.streamInfo_ && d.streamChannels_ != static_cast<int>(info.channels)) {
            d.error_ = channelsChanged;
            return;
        }
        d.streamInfo_ = true;
        d.streamChannels_ = static_cast<int>(info.channels);
        d.streamRate_ = static_cast<int>(info.sample_rate);
        // libsndfile takes a stream of unknown length for one without end.
        d.streamFrames_ = info.total_samples == 0 ? static_cast<std::uint64_t>(SF_COUNT_MAX) : info.total_samples;
        d.streamBits_ = static_cast<int>(info.bits_per_sample);
    }

    static void errorCallback(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* data) {
        self(data).error_ = status == FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC    ? lostSync
                            : status == FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER ? badHeader
                                                                                     : unknownError;
    }

    StreamDescription description_;
    int fd_;
    bool stream_ = false;
    bool ended_ = false;  // the stream has ended
    std::optional<std::uint32_t> channelMask_;
    std::uint64_t start_;       // the stream's first byte in the file
    std::uint64_t fileLength_;  // the file's length
    std::uint64_t offset_ = 0;  // the next byte to read, from start_
    std::uint64_t frames_;      // the stream's frames by its information
    std::uint64_t readCurrent_ = 0;
    FLAC__StreamDecoder* decoder_ = nullptr;
    // libsndfile's error of this file, as sf_strerror gives it; empty while none.
    std::string error_;
    // The stream information the metadata gave.
    bool streamInfo_ = false;
    int streamChannels_ = 0;
    int streamRate_ = 0;
    std::uint64_t streamFrames_ = 0;
    int streamBits_ = 0;
    // The frame decoded last, its channel arrays, and how much of it was given.
    const FLAC__Frame* frame_ = nullptr;
    const FLAC__int32* const* channels_ = nullptr;
    unsigned framePosition_ = 0;
    // The read being filled: its samples, how many it wants and has.
    unsigned char* out_ = nullptr;
    std::uint64_t length_ = 0;
    std::uint64_t position_ = 0;
};

}  // namespace

FlacStream openFlacStream(int fd) {
    auto decoder = std::make_unique<FlacDecoder>(fd);
    if (!decoder->readMetadata()) {
        std::string why = decoder->error().empty() ? badHeader : decoder->error();
        why.pop_back();  // its full stop, as the reader gives libsndfile's reasons
        throw AudioFileError(EINVAL, "not an audio file libsndfile can read (" + why + ")");
    }
    const int bits = decoder->streamBits();
    if (bits != 8 && bits != 16 && bits != 24) {
        throw AudioFileError(ENOTSUP, "FLAC of " + std::to_string(bits) +
                                          "-bit samples is read from files only, not from streams");
    }
    FlacStream stream;
    stream.info.format = SF_FORMAT_FLAC | (bits == 8 ? SF_FORMAT_PCM_S8 : bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24);
    decoder->describeStream(stream.info, bits == 24 ? AudioReader::Width::Int32 : AudioReader::Width::Int16);
    stream.channelMask = decoder->channelMask();
    stream.decoder = std::move(decoder);
    return stream;
}

std::unique_ptr<ReaderBackend> openFlacDecoder(const std::string& path, const SF_INFO& info, AudioReader::Width width,
                                               std::uint64_t size) {
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    const int bits = subtype == SF_FORMAT_PCM_S8   ? 8
                     : subtype == SF_FORMAT_PCM_16 ? 16
                     : subtype == SF_FORMAT_PCM_24 ? 24
                                                   : 0;
    const bool decodable = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC && bits != 0 &&
                           width == (bits <= 16 ? AudioReader::Width::Int16 : AudioReader::Width::Int32);
    if (!decodable || path == "-") {
        return nullptr;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    std::uint64_t start = 0;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size ||
        !streamStart(fd, size, start)) {
        close(fd);
        return nullptr;
    }
    auto decoder = std::make_unique<FlacDecoder>(fd, start, size, info, width);
    if (!decoder->open(info, bits)) {
        return nullptr;
    }
    return decoder;
}

}  // namespace phonalis::detail
