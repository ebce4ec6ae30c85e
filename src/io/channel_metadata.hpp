#pragma once

// What a file's header says of its channels where libsndfile does not tell:
// a FLAC file's channel-mask comment and an Opus stream's mapping family.
// Both are read with pread from a descriptor of their own, so nothing
// libsndfile reads is disturbed, and both read at most the header blocks
// they look at, however large the file claims them to be.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace phonalis::detail {

// A descriptor to read `path` ("-": standard input) a second time: its own
// for a regular file (the caller closes it), -1 otherwise, since a pipe or a
// device cannot be read twice.
int reopenRegularFile(const std::string& path);

// The value of the WAVEFORMATEXTENSIBLE_CHANNEL_MASK comment of the FLAC
// stream in `fd` (RFC 9639 section 8.6.2: "0x" and hexadecimal digits; the
// field name in any case), the stream possibly behind an ID3v2 tag; nullopt
// when there is none or the header cannot be read.
std::optional<std::uint32_t> flacChannelMask(int fd);

// Whether the Vorbis comment `comment` ("NAME=value") is the
// WAVEFORMATEXTENSIBLE_CHANNEL_MASK comment, its name in any case; `mask`
// then gets its value: "0x" and one to eight hexadecimal digits, else nullopt.
bool channelMaskComment(std::string_view comment, std::optional<std::uint32_t>& mask);

// The channel mapping family (RFC 7845 section 5.1.1.2) of the first Opus
// stream among the first pages of the Ogg file in `fd`, when its
// identification header names `channels` channels; nullopt otherwise.
std::optional<int> opusMappingFamily(int fd, int channels);

}  // namespace phonalis::detail
