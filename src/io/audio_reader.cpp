#include "phonalis/audio_reader.hpp"
#include "phonalis/limits.hpp"

#include "container_channels.hpp"
#include "file_checks.hpp"
#include "flac_decoder.hpp"
#include "io/header_check.hpp"
#include "io/stream_relay.hpp"
#include "reader_backend.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace phonalis {

namespace {

using detail::systemReason;

// libsndfile's code for "File does not exist or is not a regular file", which
// it also gives for bytes that its MPEG decoder probes and rejects.
constexpr int libraryBadFile = 7;

// libsndfile keeps the reason of a failed open in one process-wide variable,
// so concurrent opens would overwrite each other's reason. Opens are
// serialised here and the reason is taken before the lock is released.
// Standard input and other streams (pipes, devices) are waited on outside the
// lock, so that one that sends nothing holds up no other open.
std::mutex openMutex;

// What libsndfile is given for `path` when it is not opened by name: a
// descriptor of its own, read directly (a seekable file or device on standard
// input, a block device) or through a relay (a stream). libsndfile takes the
// descriptor over: it closes it when the file is closed, and also when the
// open fails (whatever it is told), so standard input is handed over as a
// duplicate.
struct Source {
    int fd = -1;                                   // -1: open `path` by name
    std::unique_ptr<detail::StreamRelay> relay;    // for a stream
};


bool isStream(mode_t mode) noexcept { return !S_ISREG(mode) && !S_ISBLK(mode); }

Source openSource(const std::string& path, const std::atomic<bool>* stop) {
    Source source;
    int fd = -1;
    struct stat st {};
    if (path == "-") {
        fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd < 0 || fstat(fd, &st) != 0) {
            if (fd >= 0) {
                close(fd);
            }
            return source;
        }
    } else {
        if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
            return source;
        }
        // Without a writer, a FIFO opened for reading waits in open(2) itself;
        // opened without waiting, the relay waits for it instead.
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (isStream(st.st_mode) ? O_NONBLOCK : 0));
        if (fd < 0) {
            return source;
        }
    }
    if (!isStream(st.st_mode)) {
        source.fd = fd;
        return source;
    }
    try {
        source.relay = std::make_unique<detail::StreamRelay>(fd, stop);
    } catch (const std::system_error& e) {  // no descriptor or thread left: the relay closed `fd`
        throw AudioFileError(e.code().value(), "cannot read the stream: " + systemReason(e.code().value()));
    }
    source.relay->waitForData();
    source.fd = source.relay->takeReadEnd();
    return source;
}

AudioReader::Width widthOf(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW:
        case SF_FORMAT_IMA_ADPCM:
        case SF_FORMAT_MS_ADPCM:
        case SF_FORMAT_GSM610:
        case SF_FORMAT_DWVW_12:
        case SF_FORMAT_DWVW_16:
        case SF_FORMAT_DPCM_8:
        case SF_FORMAT_DPCM_16:
        case SF_FORMAT_G721_32:
        case SF_FORMAT_G723_24:
        case SF_FORMAT_G723_40:
        case SF_FORMAT_NMS_ADPCM_16:
        case SF_FORMAT_NMS_ADPCM_24:
        case SF_FORMAT_NMS_ADPCM_32:
        case SF_FORMAT_ALAC_16:
            return AudioReader::Width::Int16;
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_DWVW_24:
        case SF_FORMAT_ALAC_20:
        case SF_FORMAT_ALAC_24:
        case SF_FORMAT_ALAC_32:
            return AudioReader::Width::Int32;
        case SF_FORMAT_DOUBLE:
            return AudioReader::Width::Float64;
        default:
            return AudioReader::Width::Float32;
    }
}

std::string formatName(int format) {
    SF_FORMAT_INFO info{};
    info.format = format;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof(info)) != 0 || info.name == nullptr) {
        return "unknown";
    }
    return info.name;
}

// libsndfile's text for one of its error codes, without the final full stop.
std::string libraryReason(int code) {
    std::string text = sf_error_number(code);
    while (!text.empty() && (text.back() == '.' || text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// Why libsndfile could not open `path`, in the user's terms, with the errno
// value of the cause. `code` is libsndfile's error code and `error` the errno
// of that open.
AudioFileError openFailure(const std::string& path, int code, int error) {
    constexpr const char* notAudio = "not an audio file libsndfile can read";
    if (path != "-") {
        if (const std::optional<detail::Unreadable> u = detail::unreadable(path)) {
            return AudioFileError(u->error, u->reason);
        }
    }
    if (code == SF_ERR_SYSTEM && error != 0 && error != ENOENT) {
        return AudioFileError(error, systemReason(error));
    }
    // Unrecognised data, and libsndfile's "not a regular file" for bytes that
    // no decoder takes: the file is simply not audio it reads.
    if (code == SF_ERR_UNRECOGNISED_FORMAT || code == SF_ERR_SYSTEM || code == libraryBadFile) {
        return AudioFileError(EINVAL, notAudio);
    }
    return AudioFileError(EINVAL, std::string(notAudio) + " (" + libraryReason(code) + ")");
}

template <typename T>
std::vector<T>& buffer(SampleBlock& block, std::size_t values) {
    if (!std::holds_alternative<std::vector<T>>(block.samples)) {
        block.samples.emplace<std::vector<T>>();
    }
    auto& v = std::get<std::vector<T>>(block.samples);
    v.resize(values);
    return v;
}

}  // namespace

struct AudioReader::Impl {
    // Declared first, so that it ends last: libsndfile may still read from it
    // while the file closes.
    std::unique_ptr<detail::StreamRelay> relay;
    SNDFILE* file = nullptr;
    SF_INFO info{};
    Width width = Width::Float32;
    std::string container;
    std::string encoding;
    std::optional<ChannelLayout> layout;
    std::uint32_t channelMask = 0;
    std::vector<int> tracks{1};
    // Set when another decoder reads the file; the fields above describe its stream.
    std::unique_ptr<detail::ReaderBackend> backend;
    // Set when libFLAC decodes: a FLAC file that libsndfile opened and
    // describes, or a FLAC stream, which libsndfile cannot read.
    std::unique_ptr<detail::ReaderBackend> flac;
    std::string path;
    detail::HeaderCheck header;
    std::vector<int> channelMap;

    ~Impl() {
        if (file != nullptr) {
            sf_close(file);
        }
    }

    // A stream that ended early because of the stop flag or a read error.
    void requireWholeStream() const {
        if (!relay) {
            return;
        }
        if (relay->stopped()) {
            throw MeasurementStopped();
        }
        if (relay->error() != 0) {
            throw AudioFileError(relay->error(), "reading failed: " + systemReason(relay->error()));
        }
    }
};

AudioReader::AudioReader(const std::string& path) : AudioReader(path, nullptr) {}

AudioReader::AudioReader(const std::string& path, const std::atomic<bool>* stop) : impl_(std::make_unique<Impl>()) {
    if (path.find('\0') != std::string::npos) {
        throw std::invalid_argument("AudioReader: the path holds a NUL byte");
    }
    Impl& r = *impl_;
    int code = SF_ERR_NO_ERROR;
    int error = 0;
    Source source = openSource(path, stop);
    r.relay = std::move(source.relay);
    // libsndfile cannot read FLAC from a stream (it goes back to the start of
    // what it has taken already): libFLAC reads it.
    std::optional<detail::FlacStream> flac;
    if (r.relay && r.relay->beginning(4) == "fLaC") {
        try {
            flac = detail::openFlacStream(source.fd);
        } catch (const AudioFileError&) {
            r.requireWholeStream();
            throw;
        }
        r.info = flac->info;
        r.flac = std::move(flac->decoder);
    } else {
        std::lock_guard lock(openMutex);
        errno = 0;
        r.file = source.fd >= 0 ? sf_open_fd(source.fd, SFM_READ, &r.info, SF_TRUE)
                                : sf_open(path.c_str(), SFM_READ, &r.info);
        if (r.file == nullptr) {
            error = errno;
            code = sf_error(nullptr);
        }
    }
    if (r.file == nullptr && !r.flac) {
        r.requireWholeStream();
        throw openFailure(path, code, error);
    }
    if (r.info.channels < minChannelCount || r.info.channels > maxChannelCount) {
        throw AudioFileError(ENOTSUP, std::to_string(r.info.channels) + " channels, at most " +
                                          std::to_string(maxChannelCount) + " are supported");
    }
    if (r.info.samplerate < minSampleRate || r.info.samplerate > maxSampleRate) {
        throw AudioFileError(ENOTSUP, "sample rate " + std::to_string(r.info.samplerate) + " Hz outside " +
                                          std::to_string(minSampleRate) + " to " + std::to_string(maxSampleRate) +
                                          " Hz");
    }
    if (r.info.frames <= 0) {
        r.requireWholeStream();
        throw AudioFileError(ENODATA, "no audio frames");
    }
    r.path = path;
    r.width = widthOf(r.info.format);
    r.container = formatName(r.info.format & SF_FORMAT_TYPEMASK);
    r.encoding = formatName(r.info.format & SF_FORMAT_SUBMASK);
    if (flac) {
        // A stream: nothing of its header to check, its layout from its mask
        // comment or its channel count. The frames its stream information
        // gives (none when the encoder could not go back to write them) are
        // exact, as in a file: fewer is a stream cut short.
        r.header.promisedFrames = static_cast<std::uint64_t>(r.info.frames);
        r.header.exactCount = r.info.frames != SF_COUNT_MAX;
        detail::ContainerLayout layout =
            detail::containerLayout({r.info.format, r.info.channels, {}, flac->channelMask, {}});
        r.layout = std::move(layout.layout);
        r.channelMask = layout.channelMask;
        return;
    }
    r.header = detail::checkHeader(path, r.file, r.info, source.fd >= 0);
    const detail::ContainerChannels channels = detail::containerChannels(r.file, r.info, path);
    detail::ContainerLayout layout = detail::containerLayout(channels);
    r.channelMap = channels.channelMap;
    r.layout = std::move(layout.layout);
    r.channelMask = layout.channelMask;
    // Only a regular file opened by its path is opened again for libFLAC.
    if (source.fd < 0 && r.header.watched) {
        r.flac = detail::openFlacDecoder(path, r.info, r.width, r.header.size);
        if (r.flac) {
            sf_close(r.file);
            r.file = nullptr;
        }
    }
}

AudioReader::AudioReader(std::unique_ptr<detail::ReaderBackend> backend) : impl_(std::make_unique<Impl>()) {
    Impl& r = *impl_;
    const detail::StreamDescription& d = backend->description();
    r.info.channels = d.channels;
    r.info.samplerate = static_cast<int>(d.sampleRate);
    r.info.frames = static_cast<sf_count_t>(d.frames);
    r.width = d.width;
    r.container = d.container;
    r.encoding = d.encoding;
    // Without positions in the decoder's caps, the rule of containers with no
    // channel order of their own: mono and stereo, else no known position.
    r.layout = d.layout ? *d.layout : detail::containerLayout({0, d.channels, {}, {}, {}}).layout;
    r.channelMask = d.layout ? d.channelMask : 0;
    r.tracks = d.tracks;
    r.backend = std::move(backend);
}

AudioReader::AudioReader(const std::string& path, const ReaderOptions& options) : AudioReader(open(path, options)) {}

AudioReader::~AudioReader() = default;
AudioReader::AudioReader(AudioReader&&) noexcept = default;
AudioReader& AudioReader::operator=(AudioReader&&) noexcept = default;

const AudioReader::Impl& AudioReader::impl() const {
    if (!impl_) {
        throw std::logic_error("AudioReader: the reader was moved from");
    }
    return *impl_;
}

int AudioReader::channels() const { return impl().info.channels; }
long AudioReader::sampleRate() const { return impl().info.samplerate; }
std::uint64_t AudioReader::frames() const { return static_cast<std::uint64_t>(impl().info.frames); }
AudioReader::Width AudioReader::width() const { return impl().width; }
const std::string& AudioReader::container() const { return impl().container; }
const std::string& AudioReader::encoding() const { return impl().encoding; }
int AudioReader::sndfileFormat() const { return impl().info.format; }
const std::vector<int>& AudioReader::sndfileChannelMap() const { return impl().channelMap; }
const ChannelLayout& AudioReader::layout() const { return *impl().layout; }
const std::vector<Channel>& AudioReader::roles() const { return layout().roles(); }
const std::vector<std::string>& AudioReader::labels() const { return layout().shortNames(); }
std::uint32_t AudioReader::channelMask() const { return impl().channelMask; }
ReaderChoice AudioReader::reader() const { return impl().backend ? ReaderChoice::GStreamer : ReaderChoice::Libsndfile; }
const std::vector<int>& AudioReader::tracks() const { return impl().tracks; }
const std::string& AudioReader::headerProblem() const { return impl().header.problem; }
std::uint64_t AudioReader::promisedFrames() const {
    return std::max(impl().header.promisedFrames, static_cast<std::uint64_t>(impl().info.frames));
}
std::string AudioReader::shortRead(std::uint64_t framesRead) const {
    return detail::shortRead(impl().path, impl().header, frames(), framesRead);
}

std::uint64_t AudioReader::read(SampleBlock& block, std::uint64_t maxFrames) {
    const Impl& r = impl();
    if (r.backend) {
        return r.backend->read(block, maxFrames);
    }
    if (r.flac) {
        std::uint64_t got = 0;
        try {
            got = r.flac->read(block, maxFrames);
        } catch (const AudioFileError&) {
            r.requireWholeStream();  // a stream cut short by the stop flag or a read error: that is the reason
            throw;
        }
        if (got < maxFrames) {
            r.requireWholeStream();
        }
        return got;
    }
    const std::size_t values = static_cast<std::size_t>(maxFrames) * static_cast<std::size_t>(r.info.channels);
    const auto count = static_cast<sf_count_t>(maxFrames);
    sf_count_t got = 0;
    switch (r.width) {
        case Width::Int16: {
            auto& v = buffer<short>(block, values);
            got = sf_readf_short(r.file, v.data(), count);
            break;
        }
        case Width::Int32: {
            auto& v = buffer<int>(block, values);
            got = sf_readf_int(r.file, v.data(), count);
            break;
        }
        case Width::Float32: {
            auto& v = buffer<float>(block, values);
            got = sf_readf_float(r.file, v.data(), count);
            break;
        }
        case Width::Float64: {
            auto& v = buffer<double>(block, values);
            got = sf_readf_double(r.file, v.data(), count);
            break;
        }
    }
    if (got < count) {
        r.requireWholeStream();
    }
    if (got < 0 || sf_error(r.file) != SF_ERR_NO_ERROR) {
        throw AudioFileError(EIO, std::string("decoding failed: ") + sf_strerror(r.file));
    }
    block.frames = static_cast<std::uint64_t>(got);
    return block.frames;
}

FrameData SampleBlock::frameData(std::uint64_t first, int channels) const {
    const std::size_t offset = static_cast<std::size_t>(first) * static_cast<std::size_t>(channels);
    return std::visit([offset](const auto& v) -> FrameData { return v.data() + offset; }, samples);
}

}  // namespace phonalis
