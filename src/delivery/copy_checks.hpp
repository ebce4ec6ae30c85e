#pragma once

// A normalised copy checked against its input before it is renamed into
// place: format, rate, channels, layout and mask, frames, a sound header.

#include <cstdint>
#include <string>
#include <vector>

#include "phonalis/channel_layout.hpp"
#include "phonalis/programme.hpp"

namespace phonalis::detail {

// The copy of a file libsndfile reads: the same libsndfile format, rate,
// channel count, channel map `map` (and WAV channel mask) as `input`, a
// header that describes it, and, as `measured` from it, `frames` frames.
// Throws std::runtime_error saying what differs.
void verifyCopy(const std::string& input, const std::string& copy, const std::vector<int>& map,
                const ProgrammeResult& measured, std::uint64_t frames);

// The copy of a file read through GStreamer: of libsndfile format `format`
// (a WAV copy may be WAVE_FORMAT_EXTENSIBLE), `input`'s rate and channel
// count, the layout `layout`, a header that describes it and `input.frames`
// frames as measured from it.
void verifyContainerCopy(const std::string& copy, int format, const ChannelLayout& layout,
                         const ProgrammeResult& input, const ProgrammeResult& measured);

}  // namespace phonalis::detail
