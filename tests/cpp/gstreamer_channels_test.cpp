// Channel roles from the positions of GStreamer's raw audio caps.

#ifdef PHONALIS_TEST_GSTREAMER

#include "io/gstreamer_channels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phonalis/channel_layout.hpp"
#include "support/signals.hpp"

namespace phonalis {
namespace {

using P = GstAudioChannelPosition;

struct PositionsCase {
    std::vector<P> positions;
    std::string labels;  // BS.2051 labels of the roles, "" for none
    std::uint32_t mask;
};

using phonalis::test::joined;

TEST(GStreamerChannels, MapPositionsToRoles) {
    const std::vector<PositionsCase> cases{
        {{GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT, GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT}, "M+030,M-030", 0x3},
        // 5.1 with rears, as decoders of AAC, Vorbis and Opus give it: the 5.1 of a WAV mask.
        {{GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT, GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT,
          GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER, GST_AUDIO_CHANNEL_POSITION_LFE1,
          GST_AUDIO_CHANNEL_POSITION_REAR_LEFT, GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT},
         "M+030,M-030,M+000,LFE1,M+110,M-110", 0x3f},
        {{GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT, GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT,
          GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER, GST_AUDIO_CHANNEL_POSITION_LFE1,
          GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT, GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT},
         "M+030,M-030,M+000,LFE1,M+110,M-110", 0x60f},
        // 7.1: sides at 90 degrees, rears at 135.
        {{GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT, GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT,
          GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER, GST_AUDIO_CHANNEL_POSITION_LFE1,
          GST_AUDIO_CHANNEL_POSITION_REAR_LEFT, GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT,
          GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT, GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT},
         "M+030,M-030,M+000,LFE1,M+135,M-135,M+090,M-090", 0x63f},
        // GStreamer's order puts the top front right before the top front
        // centre: the labels follow the channels, not the mask's bit order.
        {{GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT, GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT,
          GST_AUDIO_CHANNEL_POSITION_TOP_FRONT_LEFT, GST_AUDIO_CHANNEL_POSITION_TOP_FRONT_RIGHT,
          GST_AUDIO_CHANNEL_POSITION_TOP_FRONT_CENTER},
         "M+030,M-030,U+030,U-030,U+000", 0},
        // Positions no WAVE mask names take their BS.2051 labels.
        {{GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT, GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT,
          GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER, GST_AUDIO_CHANNEL_POSITION_LFE1, GST_AUDIO_CHANNEL_POSITION_LFE2,
          GST_AUDIO_CHANNEL_POSITION_TOP_SIDE_LEFT, GST_AUDIO_CHANNEL_POSITION_TOP_SIDE_RIGHT},
         "M+030,M-030,M+000,LFE1,LFE2,U+090,U-090", 0},
        // Nothing known: no roles.
        {{GST_AUDIO_CHANNEL_POSITION_MONO}, "", 0},
        {{GST_AUDIO_CHANNEL_POSITION_NONE, GST_AUDIO_CHANNEL_POSITION_NONE}, "", 0},
        {{GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT, GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT}, "", 0},
    };
    for (const PositionsCase& c : cases) {
        SCOPED_TRACE(c.labels);
        const detail::ChannelPositions got =
            detail::channelPositionsOf(c.positions.data(), static_cast<int>(c.positions.size()));
        if (c.labels.empty()) {
            EXPECT_TRUE(got.roles.empty());
            continue;
        }
        const ChannelLayout want = ChannelLayout::fromLabels(c.labels);
        EXPECT_EQ(got.roles, want.roles());
        EXPECT_EQ(joined(got.labels), joined(want.shortNames()));
        EXPECT_EQ(got.channelMask, c.mask);
    }
}

TEST(GStreamerChannels, NeedAChannelMaskInTheCaps) {
    gst_init_check(nullptr, nullptr, nullptr);
    GstCaps* stereo = gst_caps_from_string("audio/x-raw,format=F32LE,layout=interleaved,rate=48000,channels=2");
    EXPECT_TRUE(detail::channelPositionsOf(stereo).roles.empty());
    gst_caps_unref(stereo);
    GstCaps* masked = gst_caps_from_string(
        "audio/x-raw,format=F32LE,layout=interleaved,rate=48000,channels=6,channel-mask=(bitmask)0x3f");
    EXPECT_EQ(detail::channelPositionsOf(masked).roles, ChannelLayout::named("5.1").roles());
    gst_caps_unref(masked);
}

}  // namespace
}  // namespace phonalis

#endif
