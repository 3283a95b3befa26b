#pragma once
// redelivery_matcher: tells which messages a broker sends again that were already taken.
//
// A QoS 1 message whose acknowledgement the broker did not get comes again, with the DUP flag set (MQTT 3.1.1,
// 3.3.1.1). If it had reached us before, it was taken (handed to the handlers) even though the acknowledgement was
// lost: taking it again stores it twice. The matcher keeps the packet identifier and a digest of topic and payload
// of the last `window` QoS 1 messages taken. A delivery is dropped only when the broker marks it as a resend (DUP)
// and the newest message taken under its identifier has its digest: the broker never holds two unacknowledged
// messages under one identifier, so that is the one it sends again.
//
// What the broker does not mark is never dropped: a machine publishes the same value again and again, and brokers
// number their messages in their own ways (from 1 on every connection, the lowest identifier free, rewound to an
// autosave after a crash), so a new message may repeat an old one's identifier, topic and payload. What this costs:
// a broker that resends without DUP, or under a new identifier, gets those resends stored twice (counted apart when
// they carry DUP: dup_taken()). The client keeps no more messages unacknowledged than the window, so that every
// resend of one it took is still remembered.
//
// Used by one thread (the network thread).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace dadosbrutos::platform {

// A QoS 1 message as the broker sends it again: its packet identifier and a digest of its topic and payload.
struct delivery_id {
    std::uint16_t mid = 0;
    std::uint64_t digest = 0;
    bool operator==(const delivery_id&) const = default;
};

class redelivery_matcher {
public:
    explicit redelivery_matcher(std::size_t window = 1024);

    static std::uint64_t digest(std::string_view topic, std::string_view payload) noexcept;

    std::size_t window() const noexcept { return ring_.size(); }

    // A connection was accepted. Without the session present the broker forgot what it had not delivered, and sends
    // nothing again: the matcher forgets too.
    void connected(bool session_present) noexcept;
    // A QoS 1 or 2 message read, with its DUP flag: true when it is a resend of one already taken (drop it); else it
    // is remembered.
    bool redelivered(std::uint16_t mid, std::uint64_t digest, bool dup);
    // Messages taken by an earlier process, oldest first, as if taken now (before the first connection).
    void remember_taken(std::span<const delivery_id> ids);

    // Since the last connected(): resends dropped; resends (DUP) taken because no message taken matched them.
    std::uint64_t dropped() const noexcept { return dropped_; }
    std::uint64_t dup_taken() const noexcept { return dup_taken_; }

private:
    void remember(delivery_id e);

    std::vector<delivery_id> ring_;
    std::size_t start_ = 0;  // oldest
    std::size_t size_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t dup_taken_ = 0;
};

}  // namespace dadosbrutos::platform
