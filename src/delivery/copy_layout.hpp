#pragma once

// The channel layout of a normalised copy written in a format of its own (the
// FLAC or WAV copy of a file read through GStreamer): the positions as a WAVE
// channel mask, a libsndfile channel map, and the FLAC comment that carries
// the mask (RFC 9639 section 8.6.2).

#include <cstdint>
#include <string>
#include <vector>

#include "phonalis/channel_layout.hpp"

namespace phonalis::detail {

// The WAVE_FORMAT_EXTENSIBLE mask of the layout's positioned channels (0 when
// none is positioned). Mask bits follow the loudspeakers that
// ChannelLayout::fromChannelMask gives them (M+110 a back pair, M+135 too,
// M+090 a side pair, U+030 and U+045 the top front pair, ...); a channel of
// no known position, or one no mask bit names (M+060, U+090, LFE2, B+000,
// ...), adds none. Whether the mask gives the layout back is for the caller
// to check, on the file written.
std::uint32_t channelMaskOf(const ChannelLayout& layout);

// libsndfile's channel map of the same positions, one per channel
// (SF_CHANNEL_MAP_INVALID for a channel without a mask bit).
std::vector<int> channelMapOf(const ChannelLayout& layout);

// Adds the WAVEFORMATEXTENSIBLE_CHANNEL_MASK comment ("0x003F") to the FLAC
// file at `path`, replacing any. Throws std::runtime_error when it cannot.
void writeFlacChannelMask(const std::string& path, std::uint32_t mask);

}  // namespace phonalis::detail
