// Stand-ins for the GStreamer reader in a build without GStreamer.

#include "gstreamer_reader.hpp"

namespace phonalis::detail {

namespace {

constexpr const char* absent = "no GStreamer reader in this build";

}  // namespace

const bool gstreamerBuilt = false;

std::unique_ptr<ReaderBackend> openGStreamerReader(const std::string&, const std::vector<int>&) {
    throw AudioFileError(absent);
}

std::vector<AudioTrack> gstreamerTracks(const std::string&) { throw AudioFileError(absent); }

}  // namespace phonalis::detail
