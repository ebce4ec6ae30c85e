#pragma once

// libFLAC straight into the reader's blocks, for a FLAC file that libsndfile
// opened: libsndfile decodes FLAC with the same libFLAC and then copies every
// sample through a general per-sample loop, which costs about a third of the
// decoder's own time. This decoder gives the blocks sf_readf_short and
// sf_readf_int give (the same values, frames per read, end and errors, with
// libsndfile's texts), and nothing else changes: libsndfile still opens and
// describes the file, its header is checked as before, and its layout comes
// from the container as before.

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "reader_backend.hpp"

namespace phonalis::detail {

// What the metadata of a FLAC stream gave: its decoder, the stream as
// libsndfile describes a FLAC file (channels, rate, frames or SF_COUNT_MAX when
// it gives none, SF_FORMAT_FLAC with the subtype of its bits), and its
// WAVEFORMATEXTENSIBLE_CHANNEL_MASK comment.
struct FlacStream {
    std::unique_ptr<ReaderBackend> decoder;
    SF_INFO info{};
    std::optional<std::uint32_t> channelMask;
};

// libFLAC on the FLAC stream on `fd`, a socket of the stream relay that it
// takes over, through its metadata: libsndfile cannot read FLAC from a stream
// (it goes back to the start of what it has taken). Reads give 16-bit
// integers for 8- and 16-bit samples, 32-bit for 24-bit ones, as for a file.
// Throws AudioFileError: EINVAL "not an audio file libsndfile can read (...)"
// for metadata libFLAC cannot read, ENOTSUP for samples of other sizes.
FlacStream openFlacStream(int fd);

// A decoder for the FLAC file at `path`, which libsndfile opened with `info`
// and whose size was `size` bytes then; null where libsndfile keeps reading
// it: not a FLAC file of 8, 16 or 24 bits read as 16- or 32-bit integers, a
// path that is not a regular file (standard input, a stream, a device), or a
// file whose stream information is no longer that of `info`.
std::unique_ptr<ReaderBackend> openFlacDecoder(const std::string& path, const SF_INFO& info,
                                               AudioReader::Width width, std::uint64_t size);

}  // namespace phonalis::detail
