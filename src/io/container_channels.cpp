#include "container_channels.hpp"

#include <unistd.h>

#include <bit>
#include <string_view>

#include "channel_metadata.hpp"

namespace phonalis::detail {

namespace {

// WAVE_FORMAT_EXTENSIBLE speaker bits known to the layout component
// (SPEAKER_FRONT_LEFT, bit 0, to SPEAKER_TOP_BACK_RIGHT, bit 17).
constexpr int knownSpeakerBits = 18;
constexpr int noPosition = -1;

// The default orders of RFC 9639 section 9.1.3 for 1 to 8 channels, as the
// WAVE masks whose bit order they follow: mono; left, right; left, right,
// centre; front left, front right, back left, back right; front left, front
// right, front centre, back/surround left, back/surround right; the same with
// the LFE fourth; front left, front right, front centre, LFE, back centre,
// side left, side right; front left, front right, front centre, LFE, back
// left, back right, side left, side right. WAV files without a mask are read
// in the same orders: they are the speaker configurations the WAVE mask
// gives these counts.
constexpr std::uint32_t defaultMasks[] = {0x0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x70F, 0x63F};

// Vorbis I section 4.3.9 ("channel mapping type 0"), which RFC 7845 section
// 5.1.1.2 takes for Opus mapping family 1, for 1 to 8 channels: mono; left,
// right; left, centre, right; front left, front right, rear left, rear
// right; front left, centre, front right, rear left, rear right; the same
// with the LFE last; front left, centre, front right, side left, side right,
// rear centre, LFE; front left, centre, front right, side left, side right,
// rear left, rear right, LFE. A single surround pair (rear or side) is the
// 5.1 pair M+110/M-110, as for a WAVE mask.
constexpr std::string_view vorbisOrders[] = {
    "",
    "M+000",
    "M+030,M-030",
    "M+030,M+000,M-030",
    "M+030,M-030,M+110,M-110",
    "M+030,M+000,M-030,M+110,M-110",
    "M+030,M+000,M-030,M+110,M-110,LFE1",
    "M+030,M+000,M-030,M+110,M-110,M+180,LFE1",
    "M+030,M+000,M-030,M+090,M-090,M+135,M-135,LFE1",
};
constexpr int maxOrderedChannels = 8;

// The mask bit of a libsndfile channel position, or noPosition (ambisonic
// components, invalid entries). Mono is the front centre; positions named
// without "front" are the front ones.
int maskBitOf(int position) {
    switch (position) {
        case SF_CHANNEL_MAP_LEFT:
        case SF_CHANNEL_MAP_FRONT_LEFT: return 0;
        case SF_CHANNEL_MAP_RIGHT:
        case SF_CHANNEL_MAP_FRONT_RIGHT: return 1;
        case SF_CHANNEL_MAP_MONO:
        case SF_CHANNEL_MAP_CENTER:
        case SF_CHANNEL_MAP_FRONT_CENTER: return 2;
        case SF_CHANNEL_MAP_LFE: return 3;
        case SF_CHANNEL_MAP_REAR_LEFT: return 4;
        case SF_CHANNEL_MAP_REAR_RIGHT: return 5;
        case SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER: return 6;
        case SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER: return 7;
        case SF_CHANNEL_MAP_REAR_CENTER: return 8;
        case SF_CHANNEL_MAP_SIDE_LEFT: return 9;
        case SF_CHANNEL_MAP_SIDE_RIGHT: return 10;
        case SF_CHANNEL_MAP_TOP_CENTER: return 11;
        case SF_CHANNEL_MAP_TOP_FRONT_LEFT: return 12;
        case SF_CHANNEL_MAP_TOP_FRONT_CENTER: return 13;
        case SF_CHANNEL_MAP_TOP_FRONT_RIGHT: return 14;
        case SF_CHANNEL_MAP_TOP_REAR_LEFT: return 15;
        case SF_CHANNEL_MAP_TOP_REAR_CENTER: return 16;
        case SF_CHANNEL_MAP_TOP_REAR_RIGHT: return 17;
        default: return noPosition;
    }
}

// The channels of a mask, as WAVE_FORMAT_EXTENSIBLE assigns them: the set
// bits in order, one per channel; channels beyond the set bits have no
// position, set bits beyond the channels are ignored, and so is a bit the
// layout component does not know (its channel has no position).
std::vector<int> bitsOfMask(std::uint32_t mask, int channels) {
    std::vector<int> bits;
    for (int bit = 0; bit < 32 && static_cast<int>(bits.size()) < channels; ++bit) {
        if ((mask >> bit) & 1u) {
            bits.push_back(bit < knownSpeakerBits ? bit : noPosition);
        }
    }
    bits.resize(static_cast<std::size_t>(channels), noPosition);
    return bits;
}

// The layout of one mask bit (or noPosition) per channel, in any order. The
// loudspeakers are those ChannelLayout::fromChannelMask gives the bits
// together (a side and a back pair make 7.1), so that a container's order
// weighs a channel as a WAV mask would; a position given twice counts once,
// its repetitions have none.
ContainerLayout layoutOfBits(std::vector<int> bits) {
    std::uint32_t mask = 0;
    bool maskOrder = true;
    int previous = noPosition;
    for (int& bit : bits) {
        if (bit != noPosition && ((mask >> bit) & 1u) != 0) {
            bit = noPosition;
        }
        maskOrder = maskOrder && bit > previous;
        if (bit != noPosition) {
            mask |= std::uint32_t{1} << bit;
            previous = bit;
        }
    }
    std::vector<std::string> speakers(knownSpeakerBits);
    if (mask != 0) {
        const ChannelLayout byBit = ChannelLayout::fromChannelMask(mask, std::popcount(mask));
        std::size_t next = 0;
        for (int bit = 0; bit < knownSpeakerBits; ++bit) {
            if ((mask >> bit) & 1u) {
                speakers[static_cast<std::size_t>(bit)] = byBit.labels()[next++];
            }
        }
    }
    std::string labels;
    for (const int bit : bits) {
        labels += labels.empty() ? "" : ",";
        labels += bit == noPosition ? "-" : speakers[static_cast<std::size_t>(bit)];
    }
    return {ChannelLayout::fromLabels(labels), maskOrder ? mask : 0};
}

ContainerLayout ordered(std::string_view labels) { return {ChannelLayout::fromLabels(labels), 0}; }

ContainerLayout unpositioned(int channels) { return {ChannelLayout::unpositioned(channels), 0}; }

// The default order of RFC 9639 section 9.1.3 for the count, or no position.
ContainerLayout defaultOrder(int channels) {
    if (channels > maxOrderedChannels) {
        return unpositioned(channels);
    }
    ContainerLayout layout = layoutOfBits(bitsOfMask(defaultMasks[channels], channels));
    layout.channelMask = 0;  // the container's convention, not a mask the file declares
    return layout;
}

bool isWave(int major) { return major == SF_FORMAT_WAV || major == SF_FORMAT_W64 || major == SF_FORMAT_RF64; }

}  // namespace

ContainerLayout containerLayout(const ContainerChannels& facts) {
    const int channels = facts.channels;
    const int major = facts.format & SF_FORMAT_TYPEMASK;
    const int subtype = facts.format & SF_FORMAT_SUBMASK;
    if (static_cast<int>(facts.channelMap.size()) == channels) {
        std::vector<int> bits;
        for (const int position : facts.channelMap) {
            bits.push_back(maskBitOf(position));
        }
        return layoutOfBits(std::move(bits));
    }
    if (major == SF_FORMAT_WAVEX) {
        return unpositioned(channels);  // a mask of 0: no speaker positions
    }
    if (isWave(major)) {
        return defaultOrder(channels);
    }
    if (major == SF_FORMAT_FLAC) {
        if (facts.flacChannelMask) {
            ContainerLayout layout = layoutOfBits(bitsOfMask(*facts.flacChannelMask, channels));
            if (std::popcount(*facts.flacChannelMask) != channels) {
                layout.channelMask = 0;
            }
            return layout;
        }
        return defaultOrder(channels);
    }
    const bool vorbis = major == SF_FORMAT_OGG && subtype == SF_FORMAT_VORBIS;
    const bool opus = major == SF_FORMAT_OGG && subtype == SF_FORMAT_OPUS;
    const bool opusOrdered = !facts.opusMappingFamily || *facts.opusMappingFamily == 1 ||
                             (*facts.opusMappingFamily == 0 && channels <= 2);
    if ((vorbis || (opus && opusOrdered)) && channels <= maxOrderedChannels) {
        return ordered(vorbisOrders[channels]);
    }
    if (opus) {
        return unpositioned(channels);
    }
    if (channels <= 2) {
        return ordered(vorbisOrders[channels]);  // mono, stereo
    }
    return unpositioned(channels);
}

ContainerChannels containerChannels(SNDFILE* file, const SF_INFO& info, const std::string& path) {
    ContainerChannels facts;
    facts.format = info.format;
    facts.channels = info.channels;
    std::vector<int> map(static_cast<std::size_t>(info.channels), SF_CHANNEL_MAP_INVALID);
    if (sf_command(file, SFC_GET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int))) ==
        SF_TRUE) {
        facts.channelMap = std::move(map);
    }
    const int major = info.format & SF_FORMAT_TYPEMASK;
    const bool opus = major == SF_FORMAT_OGG && (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS;
    if (major != SF_FORMAT_FLAC && !opus) {
        return facts;
    }
    const int fd = reopenRegularFile(path);
    if (fd < 0) {
        return facts;
    }
    if (opus) {
        facts.opusMappingFamily = opusMappingFamily(fd, info.channels);
    } else {
        facts.flacChannelMask = flacChannelMask(fd);
    }
    close(fd);
    return facts;
}

}  // namespace phonalis::detail
