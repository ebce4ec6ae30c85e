#pragma once

// A fingerprint of decoded audio, to check that a file written back (tags
// added, a container rewritten) decodes to exactly the samples it held.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "phonalis/audio_reader.hpp"
#include "phonalis/export.hpp"

namespace phonalis {

// A 64-bit hash of the samples of a stream of blocks, as the reader hands
// them out (their width is part of it), and their frame count. The same
// samples give the same digest however they are split into blocks. Not a
// cryptographic hash: it tells an accidental change, not a forged one.
class PHONALIS_API AudioDigest {
public:
    void add(const SampleBlock& block, int channels);

    std::uint64_t frames() const noexcept { return frames_; }
    std::uint64_t value() const noexcept;

    bool operator==(const AudioDigest& other) const noexcept {
        return frames_ == other.frames_ && value() == other.value();
    }

private:
    void absorb(const unsigned char* bytes, std::size_t n) noexcept;
    void round(const unsigned char* bytes) noexcept;

    std::uint64_t lanes_[4] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull,
                               0x082EFA98EC4E6C89ull};
    unsigned char pending_[32] = {};
    std::size_t pendingBytes_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t frames_ = 0;
    int width_ = -1;  // the variant index of the first block
};

// The digest of every frame of the file at `path`, read in blocks through
// AudioReader; between blocks *cancel is read and, once true, WriteCancelled
// (file_transaction.hpp) is thrown. Throws AudioFileError when the file
// cannot be read or decoded.
PHONALIS_API AudioDigest digestAudioFile(const std::string& path, const std::atomic<bool>* cancel = nullptr);
// The same through the reader and tracks of `reader` (the digest of a file
// read through GStreamer is that of its float samples, so a file is checked
// through the reader that measured it).
PHONALIS_API AudioDigest digestAudioFile(const std::string& path, const ReaderOptions& reader,
                                         const std::atomic<bool>* cancel = nullptr);

}  // namespace phonalis
