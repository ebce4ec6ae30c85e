#pragma once

// CRC-32 as IEEE 802.3, zlib and PNG define it: reflected, polynomial
// 0xEDB88320, initial value and final xor 0xFFFFFFFF. The checksum of the
// ASCII bytes "123456789" is 0xCBF43926.

#include <cstdint>
#include <span>

namespace phonalis::detail {

std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace phonalis::detail
