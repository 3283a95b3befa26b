/*
 * Checks crc32c against known CRC-32C values, both over a whole buffer and split in two, where the
 * CRC of the head is passed as the third argument when hashing the tail.
 */
#include "platform/crc32c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace dadosbrutos::platform {
namespace {

struct CrcCase {
    std::string_view name;
    std::string_view bytes;
    std::uint32_t crc;
};

class Crc32c : public ::testing::TestWithParam<CrcCase> {};

// Published CRC-32C check values (RFC 3720 B.4 and the common check string).
TEST_P(Crc32c, MatchesKnownValuesWholeAndInPieces) {
    const CrcCase& c = GetParam();
    EXPECT_EQ(crc32c(c.bytes.data(), c.bytes.size()), c.crc) << c.name;
    // Cuts step by 7 up to the size, so "123456789" is split at 0 and 7, and "empty" only at 0.
    for (std::size_t cut = 0; cut <= c.bytes.size(); cut += 7) {
        const std::uint32_t head = crc32c(c.bytes.data(), cut);
        EXPECT_EQ(crc32c(c.bytes.data() + cut, c.bytes.size() - cut, head), c.crc) << c.name << " cut at " << cut;
    }
}

// These views must point at storage that outlives the cases, and a literal of NULs would measure
// as empty.
const std::string zeros(32, '\0');
const std::string ones(32, '\xFF');

INSTANTIATE_TEST_SUITE_P(Table, Crc32c,
                         ::testing::Values(CrcCase{"empty", "", 0x00000000},
                                           CrcCase{"check string", "123456789", 0xE3069283},
                                           CrcCase{"32 zeros", zeros, 0x8A9136AA},
                                           CrcCase{"32 ones", ones, 0x62A8AB43}));

}  // namespace
}  // namespace dadosbrutos::platform
