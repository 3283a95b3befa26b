#pragma once
// mqtt_wire: MQTT 3.1.1 packets as a client writes and reads them. No socket, no thread, no allocation per packet:
// encoders append to a caller's buffer (reused across packets), the decoder reads from a buffer of its own whose size
// has a fixed bound and hands out views into it.
//
// What a broker sends is outside input: a malformed packet (a remaining length over four bytes or past what the
// broker may send, a topic longer than its packet, reserved flags set, QoS 3, a packet type a client never receives)
// throws protocol_error with the reason for the log; the connection ends there. A PUBLISH whose payload exceeds the
// decoder's limit is never held whole: once its topic is read it is reported as oversize and its payload bytes are
// dropped as they arrive.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dadosbrutos::platform::mqtt_wire {

// Malformed input from the broker; the message is for the log.
class protocol_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The protocol's bound on a packet's remaining length (four bytes of seven bits).
inline constexpr std::size_t max_remaining_length = 268'435'455;

// ---- encoding (appends to out; throws std::length_error when a field passes the protocol's bounds) ---------------
// A request no packet says (a QoS over 2, a packet id 0 where one is sent, no filters) is a std::invalid_argument.
// When an encoder throws, out is left as it was.

struct connect_fields {
    // The {} let callers name only the fields they set ({.client_id = ...}) without a missing-initializer warning.
    std::string_view client_id{};
    bool clean_session = true;
    std::uint16_t keepalive_s = 0;
    std::string_view username{};  // not sent when empty
    std::string_view password{};  // sent only with a username and when not empty
    std::string_view will_topic{};  // no will when empty
    std::string_view will_payload{};
    std::uint8_t will_qos = 0;
    bool will_retain = false;
};
void encode_connect(std::string& out, const connect_fields& f);
// One request for all filters, each at qos.
void encode_subscribe(std::string& out, std::uint16_t packet_id, std::span<const std::string> filters,
                      std::uint8_t qos);
void encode_unsubscribe(std::string& out, std::uint16_t packet_id, std::span<const std::string> filters);
// packet_id is written only for qos > 0.
void encode_publish(std::string& out, std::string_view topic, std::string_view payload, std::uint8_t qos, bool retain,
                    bool dup, std::uint16_t packet_id);
void encode_puback(std::string& out, std::uint16_t packet_id);
void encode_pingreq(std::string& out);
void encode_disconnect(std::string& out);

// ---- decoding ---------------------------------------------------------------------------------------------------

struct connack {
    bool session_present = false;
    std::uint8_t return_code = 0;
};
struct suback {
    std::uint16_t packet_id = 0;
    std::span<const std::uint8_t> return_codes;  // 0x80: refused
};
struct unsuback {
    std::uint16_t packet_id = 0;
};
struct publish {
    std::string_view topic;
    std::string_view payload;
    std::uint8_t qos = 0;  // 0, 1 or 2
    bool dup = false;
    bool retain = false;
    std::uint16_t packet_id = 0;  // 0 for QoS 0
};
// A PUBLISH over the payload limit: its topic (read whole) and its payload's size. Its payload is skipped.
struct oversize_publish {
    std::string_view topic;
    std::size_t payload_bytes = 0;
    std::uint8_t qos = 0;
    bool dup = false;
    bool retain = false;
    std::uint16_t packet_id = 0;
};
struct puback {
    std::uint16_t packet_id = 0;
};
struct pingresp {};

using packet = std::variant<connack, suback, unsuback, publish, oversize_publish, puback, pingresp>;

class decoder {
public:
    // max_payload_bytes: the largest PUBLISH payload handed out whole. The buffer never grows past
    // buffer_bound(): a whole PUBLISH at that limit with the longest topic.
    explicit decoder(std::size_t max_payload_bytes);

    std::size_t buffer_bound() const noexcept { return bound_; }
    // The buffer's size now (it grows on demand up to buffer_bound()).
    std::size_t buffer_size() const noexcept { return buffer_.size(); }

    // Where the next read goes (never empty): at least the room the packet begun needs. Views handed out by next()
    // stay valid until this is called again. Call next() until it returns false first (a buffer full of packets
    // not taken is a std::logic_error).
    std::span<char> read_space();
    // n bytes were read into read_space().
    void commit(std::size_t n) noexcept;
    // The next whole packet, or false when more bytes are needed. Throws protocol_error.
    bool next(packet& out);

    // Bytes received and not yet handed out (including a skipped payload's rest).
    std::size_t pending() const noexcept;
    // Starts over for a new connection: drops whatever is buffered.
    void reset() noexcept;

private:
    std::size_t bound_;
    std::size_t max_payload_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;  // first byte not handed out
    std::size_t end_ = 0;    // one past the last byte read
    std::size_t skip_ = 0;   // payload bytes of an oversize PUBLISH still to drop (nothing else buffered meanwhile)
    std::size_t need_ = 0;   // bytes from begin_ the packet begun needs, when next() said so; 0 when unknown
};

}  // namespace dadosbrutos::platform::mqtt_wire
