#pragma once

// Tags written to and read back from each container through TagLib.

#include <string>

#include "phonalis/tags.hpp"

namespace phonalis::detail {

// The tag format of a file of libsndfile format `sndfileFormat` (major
// format and subtype); None for a format that takes no tags.
TagFormat tagFormatOf(int sndfileFormat);

// Writes `fields` to the file at `path`: each replaces any tag of the same
// name in any case (in Opus, every REPLAYGAIN_* comment goes too). Throws
// std::runtime_error with the reason.
void writeTagFields(const std::string& path, TagFormat format, const TagFields& fields);

// Reads the tags of the file at `path` back: every field once with its
// value, and in Opus no ReplayGain comment left. Throws std::runtime_error
// naming the first that is not.
void checkTagFields(const std::string& path, TagFormat format, const TagFields& fields);

}  // namespace phonalis::detail
