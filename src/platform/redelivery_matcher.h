#pragma once
// redelivery_matcher: tells which messages a broker sends again that were already taken.
//
// A QoS 1 message whose acknowledgement the broker did not get comes again, with the DUP flag set (MQTT 3.1.1,
// 3.3.1.1). If it had reached us before, it was taken (handed to the handlers) even though the acknowledgement was
// lost: taking it again stores it twice. The matcher keeps, for every packet identifier, a digest of the topic and
// payload of the newest QoS 1 message taken under it. A delivery is dropped only when the broker marks it as a resend
// (DUP) and the newest message taken under its identifier has its digest: the broker never holds two unacknowledged
// messages under one identifier, so that is the one it sends again, however many the broker holds.
//
// What the broker does not mark is never dropped: a machine publishes the same value again and again, and brokers
// number their messages in their own ways (from 1 on every connection, the lowest identifier free, rewound to an
// autosave after a crash), so a new message may repeat an old one's identifier, topic and payload. What this costs:
// a broker that resends without DUP, or under a new identifier, gets those resends stored twice (counted apart when
// they carry DUP: dup_taken()). A resend under an identifier given since to a message with the same topic and payload
// that never arrived is taken for the first one: the protocol cannot tell them apart.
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

// The QoS 1 messages the client holds taken and unacknowledged at most. The spool folder remembers as many across the
// death of the process, so that every message a broker sends again after a kill is known too.
inline constexpr std::size_t max_unacknowledged = 1024;

class redelivery_matcher {
public:
    redelivery_matcher();

    static std::uint64_t digest(std::string_view topic, std::string_view payload) noexcept;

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
    static constexpr std::size_t identifiers = 65536;
    std::vector<std::uint64_t> digests_;  // by identifier: the newest message taken under it
    std::vector<bool> known_;             // by identifier: a message was taken under it
    std::uint64_t dropped_ = 0;
    std::uint64_t dup_taken_ = 0;
};

}  // namespace dadosbrutos::platform
