#pragma once

// The GStreamer reader behind phonalis::AudioReader, and its track listing.
// A build without GStreamer has stand-ins that throw "no GStreamer reader in
// this build".

#include <memory>
#include <string>
#include <vector>

#include "phonalis/audio_tracks.hpp"

#include "reader_backend.hpp"

namespace phonalis::detail {

extern const bool gstreamerBuilt;

// The tracks `tracks` (from 1; empty: the first) of the file at `path` as one
// programme. Throws AudioFileError.
std::unique_ptr<ReaderBackend> openGStreamerReader(const std::string& path, const std::vector<int>& tracks);

std::vector<AudioTrack> gstreamerTracks(const std::string& path);

}  // namespace phonalis::detail
