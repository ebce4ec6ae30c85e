#pragma once

// A decoder other than libsndfile behind phonalis::AudioReader (GStreamer):
// what it tells of the stream once open, and its blocks.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "phonalis/audio_reader.hpp"
#include "phonalis/channel_layout.hpp"
#include "phonalis/types.hpp"

namespace phonalis::detail {

struct StreamDescription {
    int channels = 0;
    long sampleRate = 0;
    std::uint64_t frames = 0;  // the container's length, 0 when it gives none
    AudioReader::Width width = AudioReader::Width::Float32;
    std::string container;
    std::string encoding;
    std::optional<ChannelLayout> layout;  // none: no position is known
    std::uint32_t channelMask = 0;        // the WAVE mask the layout comes from, if any
    std::vector<int> tracks;           // the tracks read, from 1
};

class ReaderBackend {
public:
    virtual ~ReaderBackend() = default;
    virtual const StreamDescription& description() const = 0;
    // As AudioReader::read: up to maxFrames frames, 0 at the end.
    virtual std::uint64_t read(SampleBlock& block, std::uint64_t maxFrames) = 0;
};

}  // namespace phonalis::detail
