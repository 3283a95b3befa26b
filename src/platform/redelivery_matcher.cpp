#include "platform/redelivery_matcher.h"

#include <algorithm>

#include "platform/crc32c.h"

namespace dadosbrutos::platform {

redelivery_matcher::redelivery_matcher(std::size_t window) : ring_(std::max<std::size_t>(window, 1)) {}

std::uint64_t redelivery_matcher::digest(std::string_view topic, std::string_view payload) noexcept {
    return (std::uint64_t(crc32c(topic.data(), topic.size())) << 32) | crc32c(payload.data(), payload.size());
}

void redelivery_matcher::connected(bool session_present) noexcept {
    dropped_ = 0;
    dup_taken_ = 0;
    if (!session_present) {
        size_ = 0;
        start_ = 0;
    }
}

bool redelivery_matcher::redelivered(std::uint16_t mid, std::uint64_t digest, bool dup) {
    const delivery_id e{mid, digest};
    if (dup) {
        // Resends are rare: a scan from the newest costs less than keeping an index current for every message.
        for (std::size_t i = size_; i-- > 0;) {
            const delivery_id& taken = ring_[(start_ + i) % ring_.size()];
            if (taken.mid != mid) continue;
            if (taken.digest == digest) {
                ++dropped_;
                return true;
            }
            break;  // the identifier was given to another message since: this one is not a resend of ours
        }
        ++dup_taken_;
    }
    remember(e);
    return false;
}

void redelivery_matcher::remember_taken(std::span<const delivery_id> ids) {
    for (const auto& id : ids) remember(id);
}

void redelivery_matcher::remember(delivery_id e) {
    if (size_ < ring_.size()) {
        ring_[(start_ + size_++) % ring_.size()] = e;
    } else {
        ring_[start_] = e;
        start_ = (start_ + 1) % ring_.size();
    }
}

}  // namespace dadosbrutos::platform
