#pragma once
// CRC-32C (Castagnoli), the checksum of the local spool's records. The library behind it picks the fastest code
// the CPU runs (the SSE4.2 crc32 instruction, carry-less multiply) at run time.

#include <cstddef>
#include <cstdint>

namespace dadosbrutos::platform {

// The CRC-32C of n bytes, continuing from the CRC of the bytes before them (0 for a start):
// crc32c(b, nb, crc32c(a, na)) equals the CRC of a followed by b.
std::uint32_t crc32c(const void* data, std::size_t n, std::uint32_t crc = 0) noexcept;

}  // namespace dadosbrutos::platform
