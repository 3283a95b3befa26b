#pragma once
// redelivery_matcher: tells which messages a resumed MQTT session sends again that were already taken.
//
// After a reconnection with the session present, the broker first sends again, in their first order and with their
// first packet identifiers, the QoS 1 messages whose acknowledgement it did not get. Those it had sent to us before
// were taken (handed to the handlers) even though the acknowledgement was lost with the connection: taking them
// again stores them twice. The matcher keeps the identifier and a digest of topic and payload of the last `window`
// QoS 1 messages taken, and at the head of a resumed session drops the deliveries that repeat a run of them up to
// the last one, in order.
//
// Why a new message is never dropped: the broker hands identifiers out in turn (wrapping at 65535) and sends in that
// order, and sends again before anything new. A new message at the head of a resumed session therefore follows every
// message taken, and fewer than `window` identifiers were handed out since the oldest one remembered: its identifier
// is none of theirs. Once a delivery does not continue the run, matching ends for the session. A broker that sends
// more than `window` messages without an acknowledgement gets the older ones stored twice, never lost.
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

    // A connection was accepted. With the session present its first QoS 1 deliveries are compared with the
    // messages remembered; without, the broker forgot them and so does the matcher.
    void connected(bool session_present) noexcept;
    // A QoS 1 or 2 message read: true when it repeats one already taken (drop it), else it is remembered.
    bool redelivered(std::uint16_t mid, std::uint64_t digest);
    // Messages taken by an earlier process, oldest first, as if taken now (before the first connection).
    void remember_taken(std::span<const delivery_id> ids);
    // A QoS 0 message read: nothing is sent again after it.
    void ordinary() noexcept { phase_ = phase::idle; }

    // Deliveries of the current session's head dropped so far; set to 0 by connected().
    std::uint64_t dropped() const noexcept { return dropped_; }
    bool matching() const noexcept { return phase_ != phase::idle; }

private:
    struct entry {
        std::uint16_t mid;
        std::uint64_t digest;
        bool operator==(const entry&) const = default;
    };
    enum class phase { idle, head, run };

    const entry& at(std::size_t i) const noexcept { return ring_[(start_ + i) % ring_.size()]; }
    void remember(entry e);

    std::vector<entry> ring_;
    std::size_t start_ = 0;  // oldest
    std::size_t size_ = 0;
    phase phase_ = phase::idle;
    std::size_t next_ = 0;  // in run: the remembered message the next delivery must repeat
    std::uint64_t dropped_ = 0;
};

}  // namespace dadosbrutos::platform
