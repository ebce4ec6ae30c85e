#pragma once

// WAVE_FORMAT_EXTENSIBLE files written byte by byte, with any channel mask
// (libsndfile writes only the masks of its own channel maps), as RIFF WAV or
// as Sony Wave64.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace phonalis::test {

// 16-bit PCM, interleaved `channels` channels, as a WAVE_FORMAT_EXTENSIBLE
// file with the channel mask `mask`: RIFF WAV, or Wave64 when `w64`.
inline std::vector<std::uint8_t> waveExtensible(const std::vector<short>& pcm, int channels, std::uint32_t mask,
                                                bool w64 = false) {
    std::vector<std::uint8_t> out;
    const auto put = [&out](std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i) {
            out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    };
    const auto bytes = [&out](std::initializer_list<int> values) {
        for (const int b : values) {
            out.push_back(static_cast<std::uint8_t>(b));
        }
    };
    const auto tag = [&out](const char* text) { out.insert(out.end(), text, text + 4); };
    // The rest of Wave64's chunk GUIDs after their four-letter start.
    const auto w64Guid = [&] { bytes({0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A}); };
    const std::uint64_t block = 2 * static_cast<std::uint64_t>(channels);
    const std::uint64_t data = pcm.size() * 2;
    const std::uint64_t fmt = 40;
    if (w64) {
        tag("riff");
        bytes({0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00});
        put(24 + 16 + 24 + fmt + 24 + data + (8 - data % 8) % 8, 8);
        tag("wave");
        w64Guid();
        tag("fmt ");
        w64Guid();
        put(24 + fmt, 8);
    } else {
        tag("RIFF");
        put(4 + 8 + fmt + 8 + data, 4);
        tag("WAVE");
        tag("fmt ");
        put(fmt, 4);
    }
    put(0xFFFE, 2), put(static_cast<std::uint64_t>(channels), 2), put(48000, 4), put(48000 * block, 4);
    put(block, 2), put(16, 2), put(22, 2), put(16, 2), put(mask, 4);
    put(1, 4), put(0, 2), put(0x10, 2);  // KSDATAFORMAT_SUBTYPE_PCM
    bytes({0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
    if (w64) {
        tag("data");
        w64Guid();
        put(24 + data, 8);
    } else {
        tag("data");
        put(data, 4);
    }
    for (const short s : pcm) {
        put(static_cast<std::uint16_t>(s), 2);
    }
    if (w64) {
        out.resize(out.size() + (8 - data % 8) % 8, 0);
    }
    return out;
}

inline bool writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

}  // namespace phonalis::test
