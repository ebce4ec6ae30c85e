/*
 * Computes the checksum one byte at a time from a table built at compile time.
 */
#include "state/crc32.hpp"

#include <array>

namespace phonalis::detail {

namespace {

// The remainder of every byte value, one table lookup per byte.
constexpr std::array<std::uint32_t, 256> makeTable() noexcept {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i;
        for (int bit = 0; bit < 8; ++bit) {
            r = (r & 1u) != 0 ? (r >> 1) ^ 0xEDB88320u : r >> 1;
        }
        table[i] = r;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> crcTable = makeTable();

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const std::uint8_t b : bytes) {
        // The low byte of the running value, combined with the input byte, picks the entry; the
        // other 24 bits move down eight places.
        crc = crcTable[(crc ^ b) & 0xFFu] ^ (crc >> 8);
    }
    // An empty span gives 0.
    return crc ^ 0xFFFFFFFFu;
}

}  // namespace phonalis::detail
