/*
 * Folds a stream of sample bytes into four 64-bit lanes and reduces them to one 64-bit value.
 * add() views a block as raw bytes, absorb() cuts them into rounds, and what does not fill a round
 * waits in pending_, so the value does not depend on where the stream was split into blocks.
 * value() changes nothing, so more blocks can follow it. digestAudioFile() runs a whole file
 * through this.
 */
#include "phonalis/audio_digest.hpp"

#include <cstring>
#include <variant>

#include "phonalis/file_transaction.hpp"

namespace phonalis {

namespace {

constexpr std::uint64_t prime1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t prime2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t framesPerRead = 16384;

// r must lie between 1 and 63: at 0 the right shift would be by 64, which is undefined.
std::uint64_t rotl(std::uint64_t x, int r) noexcept { return (x << r) | (x >> (64 - r)); }

std::uint64_t word(const unsigned char* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

std::uint64_t mix(std::uint64_t lane, std::uint64_t w) noexcept { return rotl(lane + w * prime2, 31) * prime1; }

}  // namespace

void AudioDigest::round(const unsigned char* p) noexcept {
    for (int i = 0; i < 4; ++i) {
        lanes_[i] = mix(lanes_[i], word(p + 8 * i));
    }
}

void AudioDigest::absorb(const unsigned char* p, std::size_t n) noexcept {
    bytes_ += n;
    // A started round is topped up first. With room for 12 bytes and n = 50, 12 complete the round
    // and 38 go on to the loop below.
    if (pendingBytes_ != 0) {
        const std::size_t take = std::min(n, sizeof(pending_) - pendingBytes_);
        std::memcpy(pending_ + pendingBytes_, p, take);
        pendingBytes_ += take;
        p += take;
        n -= take;
        if (pendingBytes_ < sizeof(pending_)) {
            return;
        }
        round(pending_);
        pendingBytes_ = 0;
    }
    for (; n >= sizeof(pending_); p += sizeof(pending_), n -= sizeof(pending_)) {
        round(p);
    }
    // pendingBytes_ is 0 here and n is less than a round, so the tail goes to the start of
    // pending_.
    std::memcpy(pending_, p, n);
    pendingBytes_ = n;
}

void AudioDigest::add(const SampleBlock& block, int channels) {
    // A negative width_ means no block has come yet; the first block fixes the sample type that
    // value() mixes in.
    if (width_ < 0) {
        width_ = static_cast<int>(block.samples.index());
    }
    frames_ += block.frames;
    std::visit(
        [&](const auto& v) {
            const std::size_t values = static_cast<std::size_t>(block.frames) * static_cast<std::size_t>(channels);
            absorb(reinterpret_cast<const unsigned char*>(v.data()), values * sizeof(v[0]));
        },
        block.samples);
}

std::uint64_t AudioDigest::value() const noexcept {
    std::uint64_t h = rotl(lanes_[0], 1) + rotl(lanes_[1], 7) + rotl(lanes_[2], 12) + rotl(lanes_[3], 18);
    for (std::size_t i = 0; i < pendingBytes_; ++i) {
        h = rotl(h ^ (pending_[i] * prime1), 11) * prime2;
    }
    // The sample type goes into the top byte (16-bit, index 0, adds 1 << 56), so equal bytes of
    // different types give different values.
    h ^= bytes_ + (static_cast<std::uint64_t>(width_ + 1) << 56);
    h ^= h >> 33;
    h *= prime2;
    h ^= h >> 29;
    h *= prime1;
    return h ^ (h >> 32);
}

AudioDigest digestAudioFile(const std::string& path, const std::atomic<bool>* cancel) {
    return digestAudioFile(path, ReaderOptions{ReaderChoice::Libsndfile, {}, nullptr}, cancel);
}

AudioDigest digestAudioFile(const std::string& path, const ReaderOptions& options, const std::atomic<bool>* cancel) {
    AudioReader reader(path, options);
    AudioDigest digest;
    SampleBlock block;
    while (reader.read(block, framesPerRead) > 0) {
        digest.add(block, reader.channels());
        // The flag is read after each block, so a cancel waits for at most 16384 frames.
        if (cancel != nullptr && cancel->load()) {
            throw WriteCancelled();
        }
    }
    return digest;
}

}  // namespace phonalis
