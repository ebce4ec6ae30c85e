#include "phonalis/audio_reader.hpp"

#include "container_channels.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <mutex>
#include <optional>
#include <system_error>

namespace phonalis {

namespace {

constexpr int maxChannels = 64;
constexpr long minRate = 16;
constexpr long maxRate = 2822400;
// libsndfile's code for "File does not exist or is not a regular file", which
// it also gives for bytes that its MPEG decoder probes and rejects.
constexpr int libraryBadFile = 7;

// libsndfile keeps the reason of a failed open in one process-wide variable,
// so concurrent opens would overwrite each other's reason. Opens are
// serialised here and the reason is taken before the lock is released.
// Standard input and other streams (pipes, devices) are opened and waited on
// outside the lock, so that one that sends nothing holds up no other open.
std::mutex openMutex;

// A descriptor of its own on a stream that has data (or its end) to read,
// for `path` when it is standard input or not a regular file or folder; -1
// otherwise. libsndfile takes it over: it closes it when the file is closed,
// and also when the open fails (whatever it is told), so standard input is
// handed over as a duplicate.
int openStream(const std::string& path) {
    int fd = -1;
    if (path == "-") {
        fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            return -1;
        }
    } else {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
            return -1;
        }
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);  // a pipe waits here for its writer
        if (fd < 0) {
            return -1;
        }
    }
    pollfd ready{fd, POLLIN, 0};
    while (poll(&ready, 1, -1) < 0 && errno == EINTR) {
    }
    return fd;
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

// The system's text for an errno value, starting in lower case.
std::string systemReason(int error) {
    std::string text = std::system_category().message(error);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

// libsndfile's text for one of its error codes, without the final full stop.
std::string libraryReason(int code) {
    std::string text = sf_error_number(code);
    while (!text.empty() && (text.back() == '.' || text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// Which folder on the way to `path` may not be searched, for "permission denied".
std::string deniedFolder(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (access(folder.c_str(), X_OK) != 0 && errno == EACCES) {
            return folder;
        }
    }
    return {};
}

// Why libsndfile could not open `path`, in the user's terms. `code` is
// libsndfile's error code and `error` the errno of that open.
std::string openFailure(const std::string& path, int code, int error) {
    constexpr const char* notAudio = "not an audio file libsndfile can read";
    if (path != "-") {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) {
            const int e = errno;
            if (e == ENOENT || e == ENOTDIR) {
                return "no such file";
            }
            if (e == EACCES) {
                const std::string folder = deniedFolder(path);
                return folder.empty() ? std::string("permission denied")
                                      : "permission denied (no access to the folder " + folder + ")";
            }
            return systemReason(e);
        }
        if (S_ISDIR(st.st_mode)) {
            return "is a folder";
        }
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            return errno == EACCES ? "permission denied" : systemReason(errno);
        }
        close(fd);
        if (S_ISREG(st.st_mode) && st.st_size == 0) {
            return "empty file";
        }
    }
    if (code == SF_ERR_SYSTEM && error != 0 && error != ENOENT) {
        return systemReason(error);
    }
    // Unrecognised data, and libsndfile's "not a regular file" for bytes that
    // no decoder takes: the file is simply not audio it reads.
    if (code == SF_ERR_UNRECOGNISED_FORMAT || code == SF_ERR_SYSTEM || code == libraryBadFile) {
        return notAudio;
    }
    return std::string(notAudio) + " (" + libraryReason(code) + ")";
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
    SNDFILE* file = nullptr;
    SF_INFO info{};
    Width width = Width::Float32;
    std::string container;
    std::string encoding;
    std::optional<ChannelLayout> layout;
    std::uint32_t channelMask = 0;
    std::vector<int> channelMap;

    ~Impl() {
        if (file != nullptr) {
            sf_close(file);
        }
    }
};

AudioReader::AudioReader(const std::string& path) : impl_(std::make_unique<Impl>()) {
    Impl& r = *impl_;
    int code = SF_ERR_NO_ERROR;
    int error = 0;
    const int stream = openStream(path);
    {
        std::lock_guard lock(openMutex);
        errno = 0;
        r.file = stream >= 0 ? sf_open_fd(stream, SFM_READ, &r.info, SF_TRUE)
                             : sf_open(path.c_str(), SFM_READ, &r.info);
        if (r.file == nullptr) {
            error = errno;
            code = sf_error(nullptr);
        }
    }
    if (r.file == nullptr) {
        throw AudioFileError(openFailure(path, code, error));
    }
    if (r.info.channels < 1 || r.info.channels > maxChannels) {
        throw AudioFileError(std::to_string(r.info.channels) + " channels, at most 64 are supported");
    }
    if (r.info.samplerate < minRate || r.info.samplerate > maxRate) {
        throw AudioFileError("sample rate " + std::to_string(r.info.samplerate) + " Hz outside 16 to 2822400 Hz");
    }
    if (r.info.frames <= 0) {
        throw AudioFileError("no audio frames");
    }
    r.width = widthOf(r.info.format);
    r.container = formatName(r.info.format & SF_FORMAT_TYPEMASK);
    r.encoding = formatName(r.info.format & SF_FORMAT_SUBMASK);
    const detail::ContainerChannels channels = detail::containerChannels(r.file, r.info, path);
    detail::ContainerLayout layout = detail::containerLayout(channels);
    r.channelMap = channels.channelMap;
    r.layout = std::move(layout.layout);
    r.channelMask = layout.channelMask;
}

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

std::uint64_t AudioReader::read(SampleBlock& block, std::uint64_t maxFrames) {
    const Impl& r = impl();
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
    if (got < 0 || sf_error(r.file) != SF_ERR_NO_ERROR) {
        throw AudioFileError(std::string("decoding failed: ") + sf_strerror(r.file));
    }
    block.frames = static_cast<std::uint64_t>(got);
    return block.frames;
}

FrameData SampleBlock::frameData(std::uint64_t first, int channels) const {
    const std::size_t offset = static_cast<std::size_t>(first) * static_cast<std::size_t>(channels);
    return std::visit([offset](const auto& v) -> FrameData { return v.data() + offset; }, samples);
}

}  // namespace phonalis
