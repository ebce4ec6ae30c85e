/*
 * Digs channel facts straight out of header bytes: a speaker mask held as text in a FLAC comment
 * block, and the mapping family byte of an Opus identification header. A caller obtains a
 * descriptor from reopenRegularFile, passes it to one of the two parsers and closes it afterwards,
 * as neither parser does. Both parsers walk from block to block by computed offsets, and a short
 * read, a wrong marker or an exceeded limit ends in nullopt. channelMaskComment judges a single
 * comment and also serves the FLAC walk through maskInComments.
 */
#include "channel_metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace phonalis::detail {

namespace {

// A FLAC file has a handful of metadata blocks, an Ogg file one beginning of
// stream page per logical stream; past these many, the header is not one
// that is looked into.
constexpr int maxFlacBlocks = 256;
constexpr int maxOggStreams = 16;
constexpr std::uint8_t flacVorbisComment = 4;
constexpr std::uint8_t flacInvalidBlock = 127;
constexpr std::uint8_t oggBeginningOfStream = 0x02;
constexpr std::string_view channelMaskField = "WAVEFORMATEXTENSIBLE_CHANNEL_MASK";

// Reads exactly `size` bytes at `offset`; false when the file ends first or
// the read fails.
bool readAt(int fd, std::uint64_t offset, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    // pread may deliver fewer bytes than asked, so the loop continues from where it stopped. A
    // size of zero succeeds without touching the file, which a page with no segments relies on.
    while (size > 0) {
        const ssize_t n = pread(fd, bytes, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

std::uint32_t littleEndian32(const std::uint8_t* p) {
    // Each byte is widened to unsigned before its shift, since a top byte of 0x80 or more shifted
    // by 24 would not fit a signed int. Bytes 34 12 00 00 give 0x1234.
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

bool sameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
        if (upper(a[i]) != upper(b[i])) {
            return false;
        }
    }
    return true;
}

// "0x" and one to eight hexadecimal digits.
std::optional<std::uint32_t> hexMask(std::string_view text) {
    // The length test comes first, so that both prefix characters exist when they are looked at.
    // Its upper limit of ten leaves eight digits, exactly 32 bits, so the shifts below lose
    // nothing: "0x3F" goes 0, 3, 63.
    if (text.size() < 3 || text.size() > 10 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : text.substr(2)) {
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) {
            return std::nullopt;
        }
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return value;
}

// The mask comment of a VORBIS_COMMENT block's body (RFC 9639 section 8.6:
// little-endian lengths, a vendor string, then the comments).
std::optional<std::uint32_t> maskInComments(const std::vector<std::uint8_t>& body) {
    std::size_t at = 0;
    const auto take32 = [&](std::uint32_t& value) {
        // `at` never passes the end of the body, so this subtraction cannot wrap. Lengths are
        // compared with what remains before `at` moves over them.
        if (body.size() - at < 4) {
            return false;
        }
        value = littleEndian32(body.data() + at);
        at += 4;
        return true;
    };
    std::uint32_t vendor = 0;
    std::uint32_t count = 0;
    if (!take32(vendor) || body.size() - at < vendor) {
        return std::nullopt;
    }
    at += vendor;
    if (!take32(count)) {
        return std::nullopt;
    }
    // The count comes unchecked from the file, but each turn uses up at least four bytes or
    // returns, so the body's size bounds the loop.
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t length = 0;
        if (!take32(length) || body.size() - at < length) {
            return std::nullopt;
        }
        const std::string_view comment(reinterpret_cast<const char*>(body.data() + at), length);
        at += length;
        // The first comment with the right name settles the result, even when its value is
        // malformed and the mask is therefore nullopt.
        if (std::optional<std::uint32_t> mask; channelMaskComment(comment, mask)) {
            return mask;
        }
    }
    return std::nullopt;
}

}  // namespace

bool channelMaskComment(std::string_view comment, std::optional<std::uint32_t>& mask) {
    const std::size_t equals = comment.find('=');
    if (equals == std::string_view::npos || !sameLetters(comment.substr(0, equals), channelMaskField)) {
        return false;
    }
    mask = hexMask(comment.substr(equals + 1));
    return true;
}

int reopenRegularFile(const std::string& path) {
    if (path == "-") {
        struct stat st {};
        if (fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) {
            return -1;
        }
        // The duplicate shares its file position with standard input; pread leaves that position
        // alone.
        return fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    // If a FIFO took the file's place after the stat, a plain open could wait for a writer;
    // without waiting, the check below gets to reject it.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // replaced since
        close(fd);
        return -1;
    }
    return fd;
}

std::optional<std::uint32_t> flacChannelMask(int fd) {
    std::uint8_t head[10];
    std::uint64_t offset = 0;
    if (!readAt(fd, 0, head, sizeof head)) {
        return std::nullopt;
    }
    if (std::memcmp(head, "ID3", 3) == 0) {
        // ID3v2: a ten-byte header, a size in four 7-bit bytes, a footer when flagged.
        const std::uint64_t size = std::uint64_t{head[6] & 0x7Fu} << 21 | std::uint64_t{head[7] & 0x7Fu} << 14 |
                                   std::uint64_t{head[8] & 0x7Fu} << 7 | std::uint64_t{head[9] & 0x7Fu};
        // Size bytes 0, 0, 2, 1 mean 2 * 128 + 1 = 257, so the marker is expected at 267, or at
        // 277 with a footer.
        offset = 10 + size + ((head[5] & 0x10) != 0 ? 10 : 0);
    }
    char marker[4];
    if (!readAt(fd, offset, marker, sizeof marker) || std::memcmp(marker, "fLaC", 4) != 0) {
        return std::nullopt;
    }
    offset += 4;
    for (int block = 0; block < maxFlacBlocks; ++block) {
        std::uint8_t header[4];
        if (!readAt(fd, offset, header, sizeof header)) {
            return std::nullopt;
        }
        const bool last = (header[0] & 0x80) != 0;
        const std::uint8_t type = header[0] & 0x7F;
        const std::uint32_t length = std::uint32_t{header[1]} << 16 | std::uint32_t{header[2]} << 8 | header[3];
        offset += 4;
        if (type == flacVorbisComment) {  // a stream has at most one
            // The length has 24 bits, so this buffer stays below 16 MiB whatever the header
            // claims. The type is tested before `last`, because the comment block may itself be
            // the final one.
            std::vector<std::uint8_t> body(length);
            return readAt(fd, offset, body.data(), body.size()) ? maskInComments(body) : std::nullopt;
        }
        if (type == flacInvalidBlock || last) {
            return std::nullopt;
        }
        offset += length;
    }
    return std::nullopt;
}

std::optional<int> opusMappingFamily(int fd, int channels) {
    std::uint64_t offset = 0;
    for (int page = 0; page < maxOggStreams; ++page) {
        // RFC 3533 section 6: capture pattern, version, flags, granule
        // position, serial and sequence numbers, checksum, segment count.
        std::uint8_t header[27];
        if (!readAt(fd, offset, header, sizeof header) || std::memcmp(header, "OggS", 4) != 0 ||
            (header[5] & oggBeginningOfStream) == 0) {
            // Ogg puts the beginning pages of all streams ahead of any other page, so the first
            // page without the flag ends the search.
            return std::nullopt;
        }
        std::uint8_t segments[255];
        const std::size_t count = header[26];
        if (!readAt(fd, offset + sizeof header, segments, count)) {
            return std::nullopt;
        }
        std::uint64_t body = 0;
        std::uint64_t firstPacket = 0;
        bool packetEnded = false;
        for (std::size_t s = 0; s < count; ++s) {
            body += segments[s];
            if (!packetEnded) {
                firstPacket += segments[s];
                // A segment of 255 bytes means that the packet goes on; a shorter one ends it.
                // Sizes 255, 20, 40 give a first packet of 275 bytes and a body of 315.
                packetEnded = segments[s] < 255;
            }
        }
        const std::uint64_t start = offset + sizeof header + count;
        // RFC 7845 section 5.1: "OpusHead", version, channel count, pre-skip,
        // input rate, output gain, mapping family.
        std::uint8_t head[19];
        if (firstPacket >= sizeof head && readAt(fd, start, head, sizeof head) &&
            std::memcmp(head, "OpusHead", 8) == 0) {
            // A differing channel count ends the search; later streams are not tried.
            if (head[9] != channels) {
                return std::nullopt;
            }
            return head[18];
        }
        offset = start + body;
    }
    return std::nullopt;
}

}  // namespace phonalis::detail
