#pragma once

#include <cstdint>

#include "phonalis/export.hpp"
#include "phonalis/types.hpp"

namespace phonalis {

// The first frame of `data` (`frames` frames of `channels` channels, in any
// of the eight layouts) that holds a NaN or infinite sample in any channel,
// or `frames` when every sample is finite. Integer layouts are always finite.
// A meter fed such a sample is poisoned until it is reset (see
// Meter::filterStatesFinite); this finds where, for a message that names the
// time. It reads every sample once and stops at the first bad frame; a null
// pointer is read only when frames > 0.
PHONALIS_API std::uint64_t firstNonFiniteFrame(FrameData data, std::uint64_t frames, int channels);

}  // namespace phonalis
