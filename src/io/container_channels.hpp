#pragma once

// The channel order of an audio file, by its container: what the reader
// gives its channels for roles, so that every front end weighs a file's
// channels alike.

#include <sndfile.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "phonalis/channel_layout.hpp"

namespace phonalis::detail {

// What is known of a file's channels besides their count.
struct ContainerChannels {
    int format = 0;    // libsndfile's format code (major format | subtype)
    int channels = 0;
    // libsndfile's channel map (SF_CHANNEL_MAP_* per channel), from a WAV,
    // W64 or RF64 channel mask or a CAF or AIFF channel layout chunk; empty
    // when libsndfile reports none.
    std::vector<int> channelMap;
    // A FLAC file's WAVEFORMATEXTENSIBLE_CHANNEL_MASK comment.
    std::optional<std::uint32_t> flacChannelMask;
    // An Opus stream's channel mapping family (RFC 7845 section 5.1.1.2).
    std::optional<int> opusMappingFamily;
};

struct ContainerLayout {
    ChannelLayout layout;
    // The channel mask the file declares (a WAV, W64 or RF64 mask, a FLAC
    // mask comment, or a CAF or AIFF layout that a mask can give, its
    // positions in mask-bit order); 0 otherwise.
    std::uint32_t channelMask = 0;
};

// The layout of a file's channels:
// - a channel map libsndfile reports, in whatever order it gives;
// - WAV, W64, RF64 without one: the WAVE default order for the count (the
//   masks of RFC 9639 section 9.1.3, below), except a WAVE_FORMAT_EXTENSIBLE
//   file whose mask is 0 (no speaker positions);
// - FLAC: its WAVEFORMATEXTENSIBLE_CHANNEL_MASK comment (RFC 9639 section
//   8.6.2), else the orders of RFC 9639 section 9.1.3 for 1 to 8 channels;
// - Ogg Vorbis: the orders of Vorbis I section 4.3.9 for 1 to 8 channels;
//   Opus: the same for mapping families 0 and 1 (RFC 7845 section 5.1.1.2);
// - every other container: mono and stereo.
// Anything else (more channels, another Opus family, CAF or AIFF without a
// layout libsndfile reports) is ChannelLayout::unpositioned: every channel at
// weight 1.0. So is a channel that a mask or map gives no known position.
ContainerLayout containerLayout(const ContainerChannels& facts);

// Gathers the facts of the open file `file` (libsndfile's info `info`) at
// `path` ("-": standard input): its channel map, and for FLAC and Opus what
// libsndfile does not report, read from the file's header when the file can
// be read again (a regular file; not a pipe).
ContainerChannels containerChannels(SNDFILE* file, const SF_INFO& info, const std::string& path);

}  // namespace phonalis::detail
