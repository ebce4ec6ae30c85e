#pragma once

// Whether a file's container header describes the file as it is on disk, and
// whether a read got every frame the header promised. The reader takes a file
// whose sizes are off as libsndfile repairs it (it reads what is there), which
// is right for measuring; a file written back from such a reading (tags, a
// copy) would carry the repaired, or a wrong, header on, so writers refuse it.

#include <sndfile.h>

#include <cstdint>
#include <string>

namespace phonalis::detail {

struct HeaderCheck {
    // Why the header cannot be trusted, in the user's terms; empty when it can.
    std::string problem;
    // The frames the header promises: more than libsndfile's count for a file
    // cut short, which libsndfile reads only as far as it goes.
    std::uint64_t promisedFrames = 0;
    // A regular file whose frame count is exact, so that fewer frames decoded
    // is a short read (not so for streams, nor for MP3 without a frame count).
    bool exactCount = false;
    // The size of a regular file when it was opened, to see it change.
    bool watched = false;
    std::uint64_t size = 0;
};

// The check of the file at `path` just opened as `file` (a stream: only what
// libsndfile's log says).
HeaderCheck checkHeader(const std::string& path, SNDFILE* file, const SF_INFO& info, bool stream);

// After the last read: why `framesRead` falls short of the header's promise,
// or the file changed size since it was opened; empty when the read is whole.
std::string shortRead(const std::string& path, const HeaderCheck& check, std::uint64_t frames,
                      std::uint64_t framesRead);

}  // namespace phonalis::detail
