/*
 * Turns the channel positions of raw audio caps into a layout with its roles, labels and WAVE
 * mask. The caps overload takes the positions of the first structure and passes them to the array
 * overload, which looks each one up in two tables: positions with a mask bit, and positions with
 * only a label. Positions that all have mask bits, in rising order, go through
 * ChannelLayout::fromChannelMask and keep their mask. Other sets are written as a comma-separated
 * list for ChannelLayout::fromLabels. A set refused with std::invalid_argument gives an empty
 * result.
 */
#include "gstreamer_channels.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "phonalis/channel_layout.hpp"

namespace phonalis::detail {

namespace {

// The WAVE_FORMAT_EXTENSIBLE mask bit of a position, or -1.
int maskBitOf(GstAudioChannelPosition position) {
    switch (position) {
        case GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT: return 0;
        case GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT: return 1;
        case GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER: return 2;
        case GST_AUDIO_CHANNEL_POSITION_LFE1: return 3;
        case GST_AUDIO_CHANNEL_POSITION_REAR_LEFT: return 4;
        case GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT: return 5;
        case GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER: return 6;
        case GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER: return 7;
        case GST_AUDIO_CHANNEL_POSITION_REAR_CENTER: return 8;
        case GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT: return 9;
        case GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT: return 10;
        case GST_AUDIO_CHANNEL_POSITION_TOP_CENTER: return 11;
        case GST_AUDIO_CHANNEL_POSITION_TOP_FRONT_LEFT: return 12;
        case GST_AUDIO_CHANNEL_POSITION_TOP_FRONT_CENTER: return 13;
        case GST_AUDIO_CHANNEL_POSITION_TOP_FRONT_RIGHT: return 14;
        case GST_AUDIO_CHANNEL_POSITION_TOP_REAR_LEFT: return 15;
        case GST_AUDIO_CHANNEL_POSITION_TOP_REAR_CENTER: return 16;
        case GST_AUDIO_CHANNEL_POSITION_TOP_REAR_RIGHT: return 17;
        default: return -1;
    }
}

// The BS.2051 label of a position no mask bit names, or "".
const char* labelWithoutMaskBit(GstAudioChannelPosition position) {
    switch (position) {
        case GST_AUDIO_CHANNEL_POSITION_LFE2: return "LFE2";
        case GST_AUDIO_CHANNEL_POSITION_TOP_SIDE_LEFT: return "U+090";
        case GST_AUDIO_CHANNEL_POSITION_TOP_SIDE_RIGHT: return "U-090";
        case GST_AUDIO_CHANNEL_POSITION_WIDE_LEFT: return "M+060";
        case GST_AUDIO_CHANNEL_POSITION_WIDE_RIGHT: return "M-060";
        case GST_AUDIO_CHANNEL_POSITION_BOTTOM_FRONT_CENTER: return "B+000";
        case GST_AUDIO_CHANNEL_POSITION_BOTTOM_FRONT_LEFT: return "B+045";
        case GST_AUDIO_CHANNEL_POSITION_BOTTOM_FRONT_RIGHT: return "B-045";
        case GST_AUDIO_CHANNEL_POSITION_SURROUND_LEFT: return "M+110";
        case GST_AUDIO_CHANNEL_POSITION_SURROUND_RIGHT: return "M-110";
        default: return "";
    }
}

// Roles and names are read from the layout itself, so the three agree channel by channel. A mask
// of 0 tells the caller that the channels are not in the order of a WAVE mask.
ChannelPositions fromLayout(const ChannelLayout& layout, std::uint32_t mask) {
    return {layout, layout.roles(), layout.shortNames(), mask};
}

}  // namespace

ChannelPositions channelPositionsOf(const GstAudioChannelPosition* positions, int channels) {
    // One entry per channel in caps order: the mask bit, or -1 where the position has only a
    // label.
    std::vector<int> bits(static_cast<std::size_t>(channels));
    std::uint32_t mask = 0;
    int masked = 0;
    for (int c = 0; c < channels; ++c) {
        bits[c] = maskBitOf(positions[c]);
        if (bits[c] >= 0) {
            // A bit seen before means two channels at one position. Setting it again would leave
            // fewer bits in the mask than masked counts, and the ranks below would be wrong.
            if ((mask & (std::uint32_t{1} << bits[c])) != 0) {
                return {};
            }
            mask |= std::uint32_t{1} << bits[c];
            ++masked;
        } else if (*labelWithoutMaskBit(positions[c]) == '\0') {
            return {};  // mono, unpositioned, or a position without a loudspeaker
        }
    }
    try {
        // A mask carries no order of its own, so it can stand for the channels only when their
        // bits rise. Top front right (14) followed by top front centre (13) goes on to the labels
        // instead.
        if (masked == channels && std::is_sorted(bits.begin(), bits.end())) {
            return fromLayout(ChannelLayout::fromChannelMask(mask, channels), mask);
        }
        // The positions a mask names take the labels that mask gives them
        // (in bit order); the others their own.
        std::vector<std::string> maskLabels;
        if (masked > 0) {
            maskLabels = ChannelLayout::fromChannelMask(mask, masked).labels();
        }
        std::string labels;
        for (int c = 0; c < channels; ++c) {
            if (!labels.empty()) {
                labels += ',';
            }
            if (bits[c] >= 0) {
                // The rank is the number of mask bits below this one. With front left, front
                // right, side left and side right the mask is 0x603; for side left (bit 9) the
                // bits below are 0x003, so it takes maskLabels[2].
                const int rank = std::popcount(mask & ((std::uint32_t{1} << bits[c]) - 1));
                labels += maskLabels[static_cast<std::size_t>(rank)];
            } else {
                labels += labelWithoutMaskBit(positions[c]);
            }
        }
        return fromLayout(ChannelLayout::fromLabels(labels), 0);
    } catch (const std::invalid_argument&) {
        return {};
    }
}

ChannelPositions channelPositionsOf(const GstCaps* caps) {
    if (caps == nullptr || gst_caps_get_size(caps) == 0) {
        return {};
    }
    guint64 mask = 0;
    // The mask is asked for before the audio info because gst_audio_info_from_caps fills in
    // positions for mono and stereo caps that have no mask, and those must not pass for stated
    // ones.
    if (!gst_structure_get(gst_caps_get_structure(caps, 0), "channel-mask", GST_TYPE_BITMASK, &mask, nullptr) ||
        mask == 0) {
        return {};
    }
    GstAudioInfo info;
    if (!gst_audio_info_from_caps(&info, caps) || GST_AUDIO_INFO_IS_UNPOSITIONED(&info)) {
        return {};
    }
    return channelPositionsOf(info.position, GST_AUDIO_INFO_CHANNELS(&info));
}

}  // namespace phonalis::detail
