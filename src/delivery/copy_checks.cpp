/*
 * Opens a finished copy again and compares what a reader finds in it with what was to be written,
 * throwing at the first difference. One check takes its expectations from the input file, the
 * other from the format and layout the caller asked for. Both go from format to header to channel
 * layout and end with the frame count, which the caller has measured from the copy beforehand.
 */
#include "delivery/copy_checks.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "phonalis/audio_reader.hpp"

namespace phonalis::detail {

namespace {

// The dwChannelMask of a RIFF WAVE (or RF64) file's WAVE_FORMAT_EXTENSIBLE
// format chunk as its bytes hold it, nullopt without one.
std::optional<std::uint32_t> waveChannelMask(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::uint32_t> mask;
    unsigned char head[12];
    const auto le32 = [](const unsigned char* p) {
        return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
    };
    // Only the form type at offset 8 is compared, not the first four bytes, so RIFF and RF64 files
    // both pass.
    if (pread(fd, head, 12, 0) == 12 && std::memcmp(head + 8, "WAVE", 4) == 0) {
        off_t pos = 12;
        // The bound ends the walk through a file made of very many small chunks; a read past the
        // end stops it earlier.
        for (int n = 0; n < 4096; ++n) {
            unsigned char chunk[32];
            if (pread(fd, chunk, 8, pos) != 8) {
                break;
            }
            const std::uint32_t size = le32(chunk + 4);
            if (std::memcmp(chunk, "fmt ", 4) == 0) {
                // The 24 bytes read end just after the mask, which sits at offset 20 of the chunk
                // body. The bytes FE FF are the extensible format tag 0xFFFE in little-endian
                // order; with another tag the mask stays nullopt.
                if (size >= 24 && pread(fd, chunk + 8, 24, pos + 8) == 24 && chunk[8] == 0xFE && chunk[9] == 0xFF) {
                    mask = le32(chunk + 8 + 20);
                }
                break;
            }
            // Chunks are padded to an even length: a size of 5 moves on by 8 + 5 + 1 = 14 bytes.
            // The cast to off_t comes first, so a size near 4 GiB does not wrap in 32 bits.
            pos += 8 + static_cast<off_t>(size) + (size & 1);
        }
    }
    close(fd);
    return mask;
}

std::string hexMask(std::uint32_t mask) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%X", mask);
    return text;
}

void requireFrames(const ProgrammeResult& measured, std::uint64_t frames) {
    if (measured.frames != frames) {
        throw std::runtime_error("the copy holds " + std::to_string(measured.frames) + " frames, the input " +
                                 std::to_string(frames));
    }
}

}  // namespace

void verifyCopy(const std::string& input, const std::string& copy, const std::vector<int>& map,
                const ProgrammeResult& measured, std::uint64_t frames) {
    const AudioReader in(input);
    const AudioReader out(copy);
    // The whole format value is compared here, container, encoding and byte-order bits together.
    if (out.sndfileFormat() != in.sndfileFormat() || out.sampleRate() != in.sampleRate() ||
        out.channels() != in.channels()) {
        throw std::runtime_error("the copy's format (" + out.container() + ", " + out.encoding() + ", " +
                                 std::to_string(out.sampleRate()) + " Hz, " + std::to_string(out.channels()) +
                                 " channels) is not the input's");
    }
    if (!out.headerProblem().empty()) {
        throw std::runtime_error("the copy's header is unsound (" + out.headerProblem() + ")");
    }
    if (out.sndfileChannelMap() != map) {
        throw std::runtime_error("the copy does not keep the input's channel layout");
    }
    // The optionals are compared, so a mask of 0 differs from no mask. Files that are not WAVE
    // give nullopt on both sides and pass; an input without a mask shows as 0x0 in the message.
    if (const auto mask = waveChannelMask(input); mask != waveChannelMask(copy)) {
        throw std::runtime_error("the copy cannot keep the input's channel mask " + hexMask(mask.value_or(0)) +
                                 " (libsndfile writes masks of the 18 standard positions, in their order)");
    }
    requireFrames(measured, frames);
}

void verifyContainerCopy(const std::string& copy, int format, const ChannelLayout& layout,
                         const ProgrammeResult& input, const ProgrammeResult& measured) {
    const AudioReader out(copy);
    const int major = out.sndfileFormat() & SF_FORMAT_TYPEMASK;
    // The allowance goes one way: a WAV format may come back as WAVEX, but a requested WAVEX may
    // not come back as WAV. The encoding must match in both cases, and the byte-order bits are
    // left out of the comparison.
    const bool sameMajor = major == (format & SF_FORMAT_TYPEMASK) ||
                           (major == SF_FORMAT_WAVEX && (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV);
    if (!sameMajor || (out.sndfileFormat() & SF_FORMAT_SUBMASK) != (format & SF_FORMAT_SUBMASK) ||
        out.sampleRate() != input.sampleRate || out.channels() != input.channels) {
        throw std::runtime_error("the copy's format (" + out.container() + ", " + out.encoding() + ", " +
                                 std::to_string(out.sampleRate()) + " Hz, " + std::to_string(out.channels()) +
                                 " channels) is not the one written");
    }
    if (!out.headerProblem().empty()) {
        throw std::runtime_error("the copy's header is unsound (" + out.headerProblem() + ")");
    }
    // The layout comes from the reader of the copy, so this tests whether the mask or map that was
    // written leads back to the same labels.
    if (out.layout().labels() != layout.labels()) {
        throw std::runtime_error("the copy does not keep the layout " + layout.name());
    }
    requireFrames(measured, input.frames);
}

}  // namespace phonalis::detail
