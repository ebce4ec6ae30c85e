/*
 * Compares the sizes written in a WAV, Wave64 or AIFF header with the length of the file on disk.
 * One walker per container steps from chunk to chunk up to the audio data and fills a Layout,
 * which judge() turns into a single reason or an empty string. Only while there is no reason is
 * libsndfile's log searched for a value it corrected. checkHeader() belongs right after the file
 * is opened; its result goes to shortRead() after the last read, which looks at the file's size
 * again and compares the frame counts.
 */
#include "io/header_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string_view>
#include <vector>

namespace phonalis::detail {

namespace {

// In the data chunk of an RF64 file the same value does not mean a stream: it sends the walker to
// the 64-bit size in ds64.
constexpr std::uint32_t streamedSize = 0xFFFFFFFFu;
// Chunks walked before the data chunk, at most (a header has a handful).
constexpr int maxChunks = 4096;

// Reads of the raw bytes of a regular file, by offset.
class RawFile {
public:
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO. A failed open
    // leaves size_ at 0 and usable() false.
    explicit RawFile(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
        struct stat st {};
        if (fd_ >= 0 && fstat(fd_, &st) == 0) {
            size_ = static_cast<std::uint64_t>(st.st_size);
        }
    }
    ~RawFile() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // A copy would close the same descriptor a second time.
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;

    bool usable() const noexcept { return fd_ >= 0; }
    std::uint64_t size() const noexcept { return size_; }
    // Exactly `n` bytes at `offset`, or false.
    bool read(std::uint64_t offset, void* into, std::size_t n) const {
        // Testing the offset first keeps size_ - offset from wrapping; the sum offset + n, which
        // could overflow, is never formed.
        if (offset > size_ || size_ - offset < n) {
            return false;
        }
        return pread(fd_, into, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
    }

private:
    int fd_;
    std::uint64_t size_ = 0;
};

// Takes up to 8 bytes, from the last to the first: 10 27 00 00 gives 0x2710, that is 10000.
std::uint64_t little(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

std::uint64_t big(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

// p must hold at least id.size() bytes. Of a Wave64 GUID only the first four bytes are compared.
bool named(const std::uint8_t* p, std::string_view id) { return std::memcmp(p, id.data(), id.size()) == 0; }

std::string chunkName(const std::uint8_t* p) {
    std::string name;
    for (int i = 0; i < 4; ++i) {
        // Bytes outside printable ASCII become '?', so that a damaged id puts no control
        // characters into the message.
        name += p[i] >= 0x20 && p[i] < 0x7F ? static_cast<char>(p[i]) : '?';
    }
    return std::string(1, '\'') + name + '\'';
}

// Bytes of one frame for the PCM and float encodings, whose frames follow
// from the data size; 0 for the others.
std::uint64_t bytesPerFrame(const SF_INFO& info) {
    std::uint64_t bytes = 0;
    switch (info.format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW: bytes = 1; break;
        case SF_FORMAT_PCM_16: bytes = 2; break;
        case SF_FORMAT_PCM_24: bytes = 3; break;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT: bytes = 4; break;
        case SF_FORMAT_DOUBLE: bytes = 8; break;
        default: return 0;
    }
    // 24-bit stereo gives 3 * 2 = 6.
    return bytes * static_cast<std::uint64_t>(info.channels);
}

// The sizes of a chunked container against the file: the outer size, the
// chunks before the audio data, and the data chunk's size.
struct Layout {
    Layout(const char* name, std::uint64_t wanted) : outer(name), outerWanted(wanted) {}

    const char* outer;          // "RIFF", "FORM", ...
    std::uint64_t outerSize = 0;  // as the header gives it
    // RIFF and FORM sizes leave out their own id and size field, so a file of 1044 bytes must say
    // 1036; Wave64 counts the whole file.
    std::uint64_t outerWanted;  // what the file's length makes it
    bool found = false;        // the data chunk was reached
    std::uint64_t dataOffset = 0;
    std::uint64_t dataSize = 0;
    bool streamed = false;
    std::string broken;        // a chunk running past the end of the file
};

// Returns the first reason that applies, or an empty string when the sizes agree. The order
// matters: a file cut short has a wrong outer size as well, and the data chunk says more about
// what is lost, so the outer size comes last. Also raises check.promisedFrames for a truncated
// file.
std::string judge(const Layout& l, const RawFile& raw, const SF_INFO& info, HeaderCheck& check) {
    if (l.streamed) {
        return "its sizes are those of a stream (0xFFFFFFFF), not of this file";
    }
    if (!l.broken.empty()) {
        return l.broken;
    }
    if (!l.found) {
        return "its chunk sizes do not lead to the audio data";
    }
    // The offset is compared first so that the subtraction cannot wrap. With data at 44, a claim
    // of 1000 bytes and a file of 544, the file holds 500.
    if (l.dataOffset > raw.size() || l.dataSize > raw.size() - l.dataOffset) {
        const std::uint64_t held = l.dataOffset > raw.size() ? 0 : raw.size() - l.dataOffset;
        // Replaces libsndfile's count with the one the header claims: 960000 bytes of 16-bit
        // stereo are 240000 frames. For encodings without a fixed frame size the earlier count
        // stays.
        if (const std::uint64_t bytes = bytesPerFrame(info); bytes != 0) {
            check.promisedFrames = l.dataSize / bytes;
        }
        return "truncated: its data chunk claims " + std::to_string(l.dataSize) + " bytes, the file holds " +
               std::to_string(held);
    }
    // Equality is required, so bytes appended after the outer chunk are reported too.
    if (l.outerSize != l.outerWanted) {
        return std::string("its ") + l.outer + " size is " + std::to_string(l.outerSize) + " bytes, the file's is " +
               std::to_string(l.outerWanted);
    }
    return {};
}

// RIFF WAVE, and RF64 / BW64 with their ds64 sizes.
Layout riffLayout(const RawFile& raw) {
    // Large enough for the ds64 chunk, which is read into the same buffer later: 8 bytes of chunk
    // header and 28 of fields.
    std::array<std::uint8_t, 36> head{};
    Layout l("RIFF", raw.size() >= 8 ? raw.size() - 8 : 0);
    if (!raw.read(0, head.data(), 12)) {
        l.broken = "its header is cut short";
        return l;
    }
    const bool rf64 = named(head.data(), "RF64") || named(head.data(), "BW64");
    l.outerSize = little(head.data() + 4, 4);
    std::uint64_t ds64Data = 0;
    if (rf64) {
        l.outer = "RF64";
        // ds64 has to be the first chunk, right after the 12 bytes of the outer header. Within it
        // the outer size is at byte 8 and the data size at byte 16.
        if (!raw.read(12, head.data(), 36) || !named(head.data(), "ds64")) {
            l.broken = "its ds64 chunk is missing";
            return l;
        }
        l.outerSize = little(head.data() + 8, 8);
        ds64Data = little(head.data() + 16, 8);
    } else if (l.outerSize == streamedSize) {
        l.streamed = true;
        return l;
    }
    std::uint64_t pos = 12;
    // The bound on pos guarantees that the 8 bytes read next exist and that raw.size() - pos - 8
    // below does not wrap. The bound on n limits the walk through a file full of tiny chunks.
    for (int n = 0; n < maxChunks && pos + 8 <= raw.size(); ++n) {
        std::uint8_t chunk[8];
        raw.read(pos, chunk, 8);
        std::uint64_t size = little(chunk + 4, 4);
        if (named(chunk, "data")) {
            if (rf64 && size == streamedSize) {
                size = ds64Data;
            } else if (!rf64 && size == streamedSize) {
                l.streamed = true;
            }
            l.found = true;
            l.dataOffset = pos + 8;
            // Not compared with the file here: judge() needs the claimed size to work out the
            // promised frames.
            l.dataSize = size;
            return l;
        }
        if (size > raw.size() - pos - 8) {
            l.broken = "its " + chunkName(chunk) + " chunk runs past the end of the file";
            return l;
        }
        // Chunks start at even offsets, and the pad byte is not part of the size: a chunk of 5
        // bytes advances by 8 + 5 + 1 = 14.
        pos += 8 + size + (size & 1);
    }
    return l;
}

// Sony Wave64: 16-byte GUIDs, 64-bit sizes that count their own 24-byte
// header, chunks aligned to 8 bytes.
Layout wave64Layout(const RawFile& raw) {
    Layout l("riff", raw.size());
    std::uint8_t head[24];
    if (!raw.read(0, head, 24)) {
        l.broken = "its header is cut short";
        return l;
    }
    l.outerSize = little(head + 16, 8);
    // The first chunk follows the riff GUID (16 bytes), the file size (8) and the wave GUID (16).
    std::uint64_t pos = 40;
    for (int n = 0; n < maxChunks && pos + 24 <= raw.size(); ++n) {
        raw.read(pos, head, 24);
        const std::uint64_t size = little(head + 16, 8);
        // A size of 0 would leave pos where it is, and for the data chunk size - 24 would wrap.
        if (size < 24) {
            l.broken = "a chunk declares " + std::to_string(size) + " bytes, less than its own header";
            return l;
        }
        if (named(head, "data")) {
            l.found = true;
            l.dataOffset = pos + 24;
            l.dataSize = size - 24;
            return l;
        }
        // The size includes the chunk's header, so it is measured from pos, not from the end of
        // the header as in RIFF.
        if (size > raw.size() - pos) {
            l.broken = "its " + chunkName(head) + " chunk runs past the end of the file";
            return l;
        }
        // Rounds up to the next multiple of 8: 26 becomes 33 / 8 * 8 = 32.
        pos += (size + 7) / 8 * 8;
    }
    return l;
}

// AIFF and AIFF-C: big-endian sizes; the samples in SSND after its offset
// and block size fields.
Layout aiffLayout(const RawFile& raw) {
    Layout l("FORM", raw.size() >= 8 ? raw.size() - 8 : 0);
    std::uint8_t head[16];
    if (!raw.read(0, head, 12)) {
        l.broken = "its header is cut short";
        return l;
    }
    l.outerSize = big(head + 4, 4);
    std::uint64_t pos = 12;
    for (int n = 0; n < maxChunks && pos + 8 <= raw.size(); ++n) {
        raw.read(pos, head, 8);
        const std::uint64_t size = big(head + 4, 4);
        if (named(head, "SSND")) {
            std::uint8_t fields[8];
            // A chunk too short for the two fields, or one whose fields cannot be read, counts as
            // having offset 0.
            const std::uint64_t offset = size >= 8 && raw.read(pos + 8, fields, 8) ? big(fields, 4) : 0;
            l.found = true;
            l.dataOffset = pos + 16 + offset;
            // A size of 1008 with offset 0 leaves 1000 bytes of samples. A chunk smaller than its
            // fields and offset gives 0 instead of wrapping.
            l.dataSize = size >= 8 + offset ? size - 8 - offset : 0;
            return l;
        }
        if (size > raw.size() - pos - 8) {
            l.broken = "its " + chunkName(head) + " chunk runs past the end of the file";
            return l;
        }
        pos += 8 + size + (size & 1);
    }
    return l;
}

// The first line of libsndfile's log that corrects a value of the header
// ("data : 960000 (should be 863995)"), empty when there is none.
std::string repairInLog(SNDFILE* file) {
    std::vector<char> log(16384, '\0');
    // One byte less than the buffer is offered, so the last zero stays and ends the text.
    sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size() - 1));
    const std::string_view text(log.data());
    const std::size_t at = text.find("(should be");
    if (at == std::string_view::npos) {
        return {};
    }
    // Widens the match to its whole line; the first line of the log has no newline before it, the
    // last may have none after it.
    const std::size_t begin = text.rfind('\n', at);
    std::string_view line = text.substr(begin == std::string_view::npos ? 0 : begin + 1);
    line = line.substr(0, line.find('\n'));
    while (!line.empty() && (line.front() == ' ' || line.front() == '*')) {
        line.remove_prefix(1);
    }
    return std::string(line);
}

// MP3 frames are counted exactly only from a VBR header (Xing, Info); without
// one libsndfile estimates them from the file's length and first bitrate.
bool countedMp3(SNDFILE* file) {
    std::vector<char> log(16384, '\0');
    sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size() - 1));
    // Depends on the exact wording and spacing of libsndfile's log. Without a match exactCount
    // stays false for an MP3, and shortRead() does not complain of missing frames.
    return std::string_view(log.data()).find("bitrate mode   : variable") != std::string_view::npos;
}

}  // namespace

HeaderCheck checkHeader(const std::string& path, SNDFILE* file, const SF_INFO& info, bool stream) {
    HeaderCheck check;
    // The starting value; judge() replaces it when the data chunk claims more than the file holds.
    check.promisedFrames = static_cast<std::uint64_t>(info.frames);
    // For a stream, watched and exactCount stay false, which makes shortRead() return an empty
    // string.
    if (!stream) {
        const RawFile raw(path);
        if (raw.usable()) {
            check.watched = true;
            check.size = raw.size();
            // SF_COUNT_MAX: libsndfile could not count them (an Ogg stream without its last page).
            check.exactCount = info.frames != SF_COUNT_MAX &&
                               ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_MPEG || countedMp3(file));
            switch (info.format & SF_FORMAT_TYPEMASK) {
                case SF_FORMAT_WAV:
                case SF_FORMAT_WAVEX:
                case SF_FORMAT_RF64: check.problem = judge(riffLayout(raw), raw, info, check); break;
                case SF_FORMAT_W64: check.problem = judge(wave64Layout(raw), raw, info, check); break;
                case SF_FORMAT_AIFF: check.problem = judge(aiffLayout(raw), raw, info, check); break;
                default: break;
            }
        }
    }
    if (check.problem.empty()) {
        if (const std::string repaired = repairInLog(file); !repaired.empty()) {
            check.problem = "libsndfile had to repair its header (\"" + repaired + "\")";
        }
    }
    return check;
}

std::string shortRead(const std::string& path, const HeaderCheck& check, std::uint64_t frames,
                      std::uint64_t framesRead) {
    // `frames` is the caller's own count; the larger of the two is what the read is held to.
    const std::uint64_t promised = check.promisedFrames > frames ? check.promisedFrames : frames;
    if (check.watched) {
        struct stat st {};
        // Asked before the frame count, because a changed file is reported even when every frame
        // was read, and explains a shortfall better.
        const bool gone = stat(path.c_str(), &st) != 0;
        if (gone || static_cast<std::uint64_t>(st.st_size) != check.size) {
            return "truncated: the file changed size while it was read (" + std::to_string(check.size) +
                   " bytes when opened, " + (gone ? std::string("gone") : std::to_string(st.st_size)) + " now); " +
                   std::to_string(framesRead) + " of " + std::to_string(promised) + " frames read";
        }
    }
    if (check.exactCount && framesRead < promised) {
        return "truncated: the header promises " + std::to_string(promised) + " frames, " +
               std::to_string(framesRead) + " were read";
    }
    return {};
}

}  // namespace phonalis::detail
