#pragma once

// Channel roles from the channel positions of GStreamer's raw audio caps.
// Positions that a WAVE_FORMAT_EXTENSIBLE mask names are read as a WAV file
// with that mask would be (ChannelLayout::fromChannelMask: with both side and
// rear pairs the layout is 7.1's, otherwise the one surround pair is 5.1's
// M+110/M-110), in the order of the caps, which is GStreamer's position order
// (it puts the top front right before the top front centre, which a mask
// does not); the others by their ITU-R BS.2051 labels (LFE2, U+090, M+060,
// B+000, ...). Caps without a channel mask, a mono position, unpositioned
// channels or a set of positions no layout takes give no roles.

#include <gst/audio/audio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "phonalis/channel_layout.hpp"
#include "phonalis/types.hpp"

namespace phonalis::detail {

struct ChannelPositions {
    std::optional<ChannelLayout> layout;  // none: no position is known
    std::vector<Channel> roles;           // the layout's, empty without one
    std::vector<std::string> labels;      // its short names, one per channel
    std::uint32_t channelMask = 0;    // the WAVE mask, when the positions are one in its order
};

ChannelPositions channelPositionsOf(const GstAudioChannelPosition* positions, int channels);

// From raw audio caps; nothing when they carry no channel mask.
ChannelPositions channelPositionsOf(const GstCaps* caps);

}  // namespace phonalis::detail
