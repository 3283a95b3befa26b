/*
 * Keeps two tables indexed by the 16-bit packet identifier, one of digests and one marking
 * identifiers with a message taken; redelivered() both checks and records, updating both tables on
 * each kept message.
 */
#include "platform/redelivery_matcher.h"

#include <algorithm>

#include "platform/crc32c.h"

namespace dadosbrutos::platform {

redelivery_matcher::redelivery_matcher() : digests_(identifiers), known_(identifiers) {}

std::uint64_t redelivery_matcher::digest(std::string_view topic, std::string_view payload) noexcept {
    // The topic's CRC-32C fills the high 32 bits and the payload's the low 32, so both must agree
    // to match.
    return (std::uint64_t(crc32c(topic.data(), topic.size())) << 32) | crc32c(payload.data(), payload.size());
}

void redelivery_matcher::connected(bool session_present) noexcept {
    dropped_ = 0;
    dup_taken_ = 0;
    if (!session_present) std::fill(known_.begin(), known_.end(), false);
}

bool redelivery_matcher::redelivered(std::uint16_t mid, std::uint64_t digest, bool dup) {
    if (dup) {
        if (known_[mid] && digests_[mid] == digest) {
            ++dropped_;
            return true;
        }
        ++dup_taken_;
    }
    // A message without DUP, or a DUP one that matched nothing, replaces whatever was remembered
    // under its identifier.
    known_[mid] = true;
    digests_[mid] = digest;
    return false;
}

void redelivery_matcher::remember_taken(std::span<const delivery_id> ids) {
    for (const auto& id : ids) {
        known_[id.mid] = true;
        digests_[id.mid] = id.digest;
    }
}

}  // namespace dadosbrutos::platform
