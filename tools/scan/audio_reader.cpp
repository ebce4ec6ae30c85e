/*
 * Opens a file with libsndfile, settles in the constructor how its samples are read and what its
 * channels are called, then hands out blocks of interleaved frames. The constructor refuses files
 * outside the supported ranges, picks the sample width and sets default labels, which a usable
 * channel map then replaces while it fills in the roles. A read decodes into the caller's
 * SampleBlock, whose variant takes the type the width calls for, and SampleBlock::frameData gives
 * a pointer into it. Refusals and decoding failures leave as ScanError.
 */
#include "audio_reader.hpp"

#include <filesystem>
#include <system_error>

namespace phonalis::scan {

namespace {

// The constructor's error texts spell these limits out as numbers, so a change here needs the same
// change there.
constexpr int maxChannels = 64;
constexpr long minRate = 16;
constexpr long maxRate = 2822400;

// The container bits are masked off first: a 24-bit WAV file, 0x010003, leaves 0x0003, which is
// SF_FORMAT_PCM_24 and gives Int32. A subtype that is not listed falls to Float32, so a new
// integer subtype has to be added here to be read as integers.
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

// The command looks up either a container or a subtype, so callers pass a format with the other
// half masked off. It asks the library and not a file, hence the null handle.
std::string formatName(int format) {
    SF_FORMAT_INFO info{};
    info.format = format;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof(info)) != 0 || info.name == nullptr) {
        return "unknown";
    }
    return info.name;
}

// Several positions can share a role: a map with both rear and side pairs gives LeftSurround and
// RightSurround twice, and only labelOf tells them apart.
Channel roleOf(int position) {
    switch (position) {
        case SF_CHANNEL_MAP_MONO:
        case SF_CHANNEL_MAP_CENTER:
        case SF_CHANNEL_MAP_FRONT_CENTER:
            return Channel::Center;
        case SF_CHANNEL_MAP_LEFT:
        case SF_CHANNEL_MAP_FRONT_LEFT:
            return Channel::Left;
        case SF_CHANNEL_MAP_RIGHT:
        case SF_CHANNEL_MAP_FRONT_RIGHT:
            return Channel::Right;
        case SF_CHANNEL_MAP_LFE:
            return Channel::Unused;
        case SF_CHANNEL_MAP_REAR_LEFT:
        case SF_CHANNEL_MAP_SIDE_LEFT:
            return Channel::LeftSurround;
        case SF_CHANNEL_MAP_REAR_RIGHT:
        case SF_CHANNEL_MAP_SIDE_RIGHT:
            return Channel::RightSurround;
        default:
            // Rear centre, wide fronts and height channels weigh 1.0 (BS.1770-4).
            return Channel::UnitWeightA;
    }
}

// The labels need not be unique: every position without a case of its own is called "top", so they
// cannot serve as keys.
const char* labelOf(int position) {
    switch (position) {
        case SF_CHANNEL_MAP_MONO: return "M";
        case SF_CHANNEL_MAP_LEFT:
        case SF_CHANNEL_MAP_FRONT_LEFT: return "L";
        case SF_CHANNEL_MAP_RIGHT:
        case SF_CHANNEL_MAP_FRONT_RIGHT: return "R";
        case SF_CHANNEL_MAP_CENTER:
        case SF_CHANNEL_MAP_FRONT_CENTER: return "C";
        case SF_CHANNEL_MAP_LFE: return "LFE";
        case SF_CHANNEL_MAP_REAR_LEFT: return "Lrs";
        case SF_CHANNEL_MAP_REAR_RIGHT: return "Rrs";
        case SF_CHANNEL_MAP_SIDE_LEFT: return "Ls";
        case SF_CHANNEL_MAP_SIDE_RIGHT: return "Rs";
        case SF_CHANNEL_MAP_REAR_CENTER: return "Cs";
        case SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER: return "Lc";
        case SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER: return "Rc";
        default: return "top";
    }
}

// Labels of the meter's default roles for a file without a channel map.
std::string defaultLabel(int position, int channels) {
    if (channels == 1) {
        return "M";
    }
    // Four and five channels have no LFE, so the same position changes its meaning: position 3 is
    // "Rs" of four, "Ls" of five and "LFE" of six.
    if (channels == 4 || channels == 5) {
        static const char* const quad[] = {"L", "R", "Ls", "Rs"};
        static const char* const five[] = {"L", "R", "C", "Ls", "Rs"};
        return channels == 4 ? quad[position] : five[position];
    }
    static const char* const labels[] = {"L", "R", "C", "LFE", "Ls", "Rs"};
    // With eight channels, positions 6 and 7 lie past the table and are "unused".
    return position < 6 ? labels[position] : "unused";
}

// Why a path that libsndfile refused cannot be opened.
std::string openFailure(const std::string& path) {
    // The error_code form does not throw on a filesystem error, so the caller still gets a text
    // for its ScanError.
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) {
        return "no such file";
    }
    if (std::filesystem::is_directory(status)) {
        return "is a directory";
    }
    // With a null handle libsndfile describes the last failed sf_open, so this has to run before
    // another open is tried. Trailing stops, spaces and newlines are cut because the text ends a
    // longer message.
    std::string reason = sf_strerror(nullptr);
    while (!reason.empty() && (reason.back() == '.' || reason.back() == '\n' || reason.back() == ' ')) {
        reason.pop_back();
    }
    return "cannot open: " + reason;
}

// Keeps the vector when it already has the right type, so that a block passed to read again and
// again reuses its memory. Changing the type destroys the old samples and any pointer into them.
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

AudioReader::AudioReader(const std::string& path) {
    file_ = sf_open(path.c_str(), SFM_READ, &info_);
    if (file_ == nullptr) {
        throw ScanError(openFailure(path));
    }
    // A constructor that throws never gets its destructor run, so the handle is closed here before
    // the error goes on.
    try {
        if (info_.channels < 1 || info_.channels > maxChannels) {
            throw ScanError(std::to_string(info_.channels) + " channels, at most 64 are supported");
        }
        if (info_.samplerate < minRate || info_.samplerate > maxRate) {
            throw ScanError("sample rate " + std::to_string(info_.samplerate) +
                            " Hz outside 16 to 2822400 Hz");
        }
        // frames() casts this count to unsigned, where a negative one would become a huge length.
        if (info_.frames <= 0) {
            throw ScanError("no audio frames");
        }
        width_ = widthOf(info_.format);
        container_ = formatName(info_.format & SF_FORMAT_TYPEMASK);
        encoding_ = formatName(info_.format & SF_FORMAT_SUBMASK);
        // Set before the channel map is read: readChannelMap returns early when the map is of no
        // use, and these labels then stand.
        for (int c = 0; c < info_.channels; ++c) {
            labels_.push_back(defaultLabel(c, info_.channels));
        }
        readChannelMap();
    } catch (...) {
        sf_close(file_);
        throw;
    }
}

AudioReader::~AudioReader() { sf_close(file_); }

// Takes the map whole or not at all. Every position is checked before the first label is replaced,
// so roles_ ends up either empty or with one role per channel, in step with labels_.
void AudioReader::readChannelMap() {
    std::vector<int> map(static_cast<std::size_t>(info_.channels), SF_CHANNEL_MAP_INVALID);
    if (sf_command(file_, SFC_GET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int))) !=
        SF_TRUE) {
        return;
    }
    for (const int position : map) {
        // The ambisonic positions close libsndfile's list, so one comparison rules them all out.
        if (position == SF_CHANNEL_MAP_INVALID || position >= SF_CHANNEL_MAP_AMBISONIC_B_W) {
            return;  // incomplete or not a loudspeaker layout: keep the meter's defaults
        }
    }
    labels_.clear();
    for (const int position : map) {
        roles_.push_back(roleOf(position));
        labels_.emplace_back(labelOf(position));
    }
}

std::uint64_t AudioReader::read(SampleBlock& block, std::uint64_t maxFrames) {
    // The buffer is sized in samples while the sf_readf calls count frames: 4096 stereo frames
    // need 8192 values.
    const std::size_t values = static_cast<std::size_t>(maxFrames) * static_cast<std::size_t>(info_.channels);
    const auto count = static_cast<sf_count_t>(maxFrames);
    sf_count_t got = 0;
    switch (width_) {
        case Width::Int16: {
            auto& v = buffer<short>(block, values);
            got = sf_readf_short(file_, v.data(), count);
            break;
        }
        case Width::Int32: {
            auto& v = buffer<int>(block, values);
            got = sf_readf_int(file_, v.data(), count);
            break;
        }
        case Width::Float32: {
            auto& v = buffer<float>(block, values);
            got = sf_readf_float(file_, v.data(), count);
            break;
        }
        case Width::Float64: {
            auto& v = buffer<double>(block, values);
            got = sf_readf_double(file_, v.data(), count);
            break;
        }
    }
    // The error state is tested as well as the count, because a decoder can fail after it has
    // delivered some frames.
    if (got < 0 || sf_error(file_) != SF_ERR_NO_ERROR) {
        throw ScanError(std::string("decoding failed: ") + sf_strerror(file_));
    }
    // The vector keeps its full size after a short read, so only `frames` tells what is valid:
    // 1000 frames got of 4096 asked in stereo leave 2000 good values out of 8192.
    block.frames = static_cast<std::uint64_t>(got);
    return block.frames;
}

// The pointer belongs to the block and ends with the next read into it. Frame 10 of a stereo block
// starts at value 20; `first` is not checked against `frames`.
FrameData SampleBlock::frameData(std::uint64_t first, int channels) const {
    const std::size_t offset = static_cast<std::size_t>(first) * static_cast<std::size_t>(channels);
    return std::visit([offset](const auto& v) -> FrameData { return v.data() + offset; }, samples);
}

}  // namespace phonalis::scan
