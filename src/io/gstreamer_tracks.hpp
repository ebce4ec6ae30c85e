#pragma once

// The audio tracks of a file as GStreamer finds them: a first pipeline that
// demuxes the file, decodes the first buffer of every audio stream (so that
// rate, channel count and positions are the decoder's) and stops, numbering
// the tracks in the file's own order.
//
// The order is not the order in which the pads come out of decodebin (it
// exposes them sorted by media type and pad name, and puts "src_10" before
// "src_2"). It is, first, the order of the stream collection the demuxer
// posts (qtdemux lists the traks in the order of the moov box, matroskademux
// the entries of the Tracks element, tsdemux the streams of the PMT); else
// the order in which the demuxer adds its pads, which is the order of its
// own stream table; else, for a file without a demuxer (ADTS, ...), its one
// stream. Each order is applied only when it names every track.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "phonalis/audio_reader.hpp"
#include "phonalis/audio_tracks.hpp"

#include "gstreamer_channels.hpp"

namespace phonalis::detail {

struct DiscoveredTrack {
    AudioTrack track;
    std::string streamId;
    AudioReader::Width width = AudioReader::Width::Float32;  // what holds the decoded samples exactly
    std::optional<ChannelLayout> layout;  // from the decoder's channel positions; none without
    std::uint32_t channelMask = 0;
    std::uint64_t frames = 0;  // from the container's duration; 0 when unknown
    // The decoder gives a mono stream as two equal channels (faad does, in
    // case parametric stereo follows): the track is read as its one channel.
    bool doubledMono = false;
};

struct Discovery {
    std::string container;  // the short name of the file's format (containerName)
    std::vector<DiscoveredTrack> tracks;
};

// Throws AudioFileError: the reasons of unreadable files, "not an audio file
// GStreamer can read", "no audio track".
Discovery discoverTracks(const std::string& path);

}  // namespace phonalis::detail
