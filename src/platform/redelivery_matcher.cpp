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
    if (!session_present) {
        size_ = 0;
        start_ = 0;
    }
    phase_ = session_present && size_ > 0 ? phase::head : phase::idle;
}

bool redelivery_matcher::redelivered(std::uint16_t mid, std::uint64_t digest) {
    const entry e{mid, digest};
    if (phase_ == phase::head) {
        // The latest one it repeats: the broker never has two messages with one identifier unacknowledged.
        phase_ = phase::idle;
        for (std::size_t i = size_; i-- > 0;) {
            if (at(i) == e) {
                next_ = i + 1;
                phase_ = next_ < size_ ? phase::run : phase::idle;
                ++dropped_;
                return true;
            }
        }
    } else if (phase_ == phase::run) {
        if (at(next_) == e) {
            if (++next_ == size_) phase_ = phase::idle;
            ++dropped_;
            return true;
        }
        phase_ = phase::idle;
    }
    remember(e);
    return false;
}

void redelivery_matcher::remember_taken(std::span<const delivery_id> ids) {
    for (const auto& id : ids) remember({id.mid, id.digest});
}

void redelivery_matcher::remember(entry e) {
    if (size_ < ring_.size()) {
        ring_[(start_ + size_++) % ring_.size()] = e;
    } else {
        ring_[start_] = e;
        start_ = (start_ + 1) % ring_.size();
    }
}

}  // namespace dadosbrutos::platform
