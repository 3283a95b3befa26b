/*
 * Encodes the client's MQTT packets and decodes the broker's. Each encoder checks every field and
 * works out the exact remaining length before building a writer. The writer rejects an over-long
 * packet before it appends a byte, then emits the fixed header, so a throw leaves out untouched.
 * The decoder keeps one buffer with a window from begin_ to end_. The caller loops read_space(), a
 * socket read, commit() and next() until next() returns false. next() records in need_ how many
 * bytes the unfinished packet needs, which read_space() uses to grow the buffer, and in skip_ the
 * oversize payload bytes that commit() drops.
 */
#include "platform/mqtt_wire.h"

#include <algorithm>
#include <cstring>

namespace dadosbrutos::platform::mqtt_wire {

namespace {

constexpr std::size_t max_string = 65'535;  // a two-byte length
// A SUBACK answers one SUBSCRIBE, which holds at most what a remaining length holds; a broker that sends a longer
// one is broken, and bounding it keeps it from growing the buffer.
constexpr std::size_t max_suback_length = 2 + max_string;

// ---- encoding ----

void check_string(std::string_view s, const char* field) {
    // An empty string passes; the message names the field for the caller's log.
    if (s.size() > max_string)
        throw std::length_error(std::string(field) + " com " + std::to_string(s.size()) +
                                " bytes (o máximo é 65535)");
}

void check_qos(std::uint8_t qos) {
    // Only 0, 1 and 2 pass.
    if (qos > 2) throw std::invalid_argument("QoS " + std::to_string(qos) + " (só 0, 1 ou 2)");
}

void check_packet_id(std::uint16_t id, const char* packet) {
    // Used only for packets that carry an identifier, where 0 is refused.
    if (id == 0) throw std::invalid_argument(std::string(packet) + " com identificador de pacote 0");
}

std::size_t length_bytes(std::size_t remaining) {
    // The byte count of the remaining length's encoding, with breaks at 2^7, 2^14 and 2^21. For
    // example, 200 takes 2 bytes and 20,000 takes 3.
    return remaining < 128 ? 1 : remaining < 16'384 ? 2 : remaining < 2'097'152 ? 3 : 4;
}

// Appends to out with the room reserved once: the fixed header first, then the fields.
class writer {
public:
    writer(std::string& out, std::uint8_t first_byte, std::size_t remaining, const char* packet) : out_(out) {
        // Thrown before anything is appended, which is what keeps out unchanged when an encoder
        // fails.
        if (remaining > max_remaining_length)
            throw std::length_error(std::string(packet) + " com comprimento restante " + std::to_string(remaining) +
                                    " (o máximo é 268435455)");
        out_.reserve(out_.size() + 1 + length_bytes(remaining) + remaining);
        byte(first_byte);
        // Seven bits per byte, low bits first, with the high bit set while more follow. For
        // example, 321 gives 0xC1 (65 | 0x80), then 0x02. The do-while writes a single 0x00 for a
        // remaining length of 0.
        do {
            std::uint8_t b = remaining & 0x7F;
            remaining >>= 7;
            if (remaining != 0) b |= 0x80;
            byte(b);
        } while (remaining != 0);
    }
    void byte(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }
    void u16(std::uint16_t v) {
        byte(static_cast<std::uint8_t>(v >> 8));
        byte(static_cast<std::uint8_t>(v));
    }
    void string(std::string_view s) {  // lengths checked by the caller
        u16(static_cast<std::uint16_t>(s.size()));
        out_.append(s);
    }
    void raw(std::string_view s) { out_.append(s); }

private:
    std::string& out_;
};

// ---- decoding ----

std::uint16_t read_u16(const std::uint8_t* p) noexcept {
    // Big-endian; callers make sure two bytes are buffered at p.
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::string hex(std::uint8_t b) {
    constexpr char digits[] = "0123456789abcdef";
    // For example, 0x2a gives "0x2a"; used only to show flag and code bytes in error messages.
    return {'0', 'x', digits[b >> 4], digits[b & 0x0F]};
}

[[noreturn]] void refuse_type(unsigned type) {
    throw protocol_error("tipo de pacote que um cliente não recebe (" + std::to_string(type) + ")");
}

// The packet types a client receives, apart from PUBLISH: fixed header flags 0 and a remaining length within bounds,
// checked as soon as the fixed header is read.
void check_fixed(unsigned type, unsigned flags, std::size_t remaining) {
    const char* name = nullptr;
    std::size_t low = 0, high = 0;
    switch (type) {
        case 2: name = "CONNACK", low = high = 2; break;
        case 4: name = "PUBACK", low = high = 2; break;
        case 9: name = "SUBACK", low = 3, high = max_suback_length; break;
        case 11: name = "UNSUBACK", low = high = 2; break;
        case 13: name = "PINGRESP", low = high = 0; break;
        // refuse_type never returns, so name is set on every path that reaches the checks below.
        default: refuse_type(type);
    }
    if (flags != 0)
        throw protocol_error(std::string(name) + " com bits reservados ligados no cabeçalho fixo (" +
                             hex(static_cast<std::uint8_t>(flags)) + ")");
    if (remaining < low || remaining > high)
        throw protocol_error(std::string(name) + " com comprimento restante " + std::to_string(remaining) +
                             (low == high ? " (esperado " + std::to_string(low) + ")"
                                          : " (esperado de " + std::to_string(low) + " a " +
                                                std::to_string(high) + ")"));
}

}  // namespace

// Every check runs before the writer exists, so a bad field throws with nothing appended.
void encode_connect(std::string& out, const connect_fields& f) {
    check_string(f.client_id, "identificador do cliente");
    check_string(f.will_topic, "tópico do testamento");
    check_string(f.will_payload, "mensagem do testamento");
    check_string(f.username, "usuário");
    check_string(f.password, "senha");
    // An empty will topic means no will at all, and will_qos is then neither checked nor sent. An
    // empty will payload with a topic is still sent.
    const bool will = !f.will_topic.empty();
    if (will) check_qos(f.will_qos);
    const bool user = !f.username.empty();
    const bool pass = user && !f.password.empty();

    // 10 covers the protocol name field (2 + 4), the level byte, the flags byte and the two
    // keepalive bytes. 2 is the client id's length prefix. For example, client id "abc" alone
    // gives 15, and the packet starts 0x10 0x0F.
    std::size_t remaining = 10 + 2 + f.client_id.size();
    if (will) remaining += 2 + f.will_topic.size() + 2 + f.will_payload.size();
    if (user) remaining += 2 + f.username.size();
    if (pass) remaining += 2 + f.password.size();

    std::uint8_t flags = 0;
    if (f.clean_session) flags |= 0x02;
    // Bit 2 marks a will, bits 3 and 4 hold its QoS, and bit 5 holds its retain. For example, QoS
    // 1 with retain and a clean session gives 0x02 | 0x04 | 0x08 | 0x20 = 0x2E.
    if (will) flags |= static_cast<std::uint8_t>(0x04 | f.will_qos << 3 | (f.will_retain ? 0x20 : 0));
    if (pass) flags |= 0x40;
    if (user) flags |= 0x80;

    writer w(out, 0x10, remaining, "CONNECT");
    w.string("MQTT");
    // Protocol level 4, which is MQTT 3.1.1.
    w.byte(4);
    w.byte(flags);
    w.u16(f.keepalive_s);
    w.string(f.client_id);
    if (will) {
        w.string(f.will_topic);
        w.string(f.will_payload);
    }
    if (user) w.string(f.username);
    if (pass) w.string(f.password);
}

void encode_subscribe(std::string& out, std::uint16_t packet_id, std::span<const std::string> filters,
                      std::uint8_t qos) {
    check_packet_id(packet_id, "SUBSCRIBE");
    check_qos(qos);
    if (filters.empty()) throw std::invalid_argument("SUBSCRIBE sem filtros");
    // Two bytes for the packet id, then per filter a length prefix, the text and one QoS byte. For
    // example, filters "a/b" and "c" give 2 + 6 + 4 = 12.
    std::size_t remaining = 2;
    for (const auto& filter : filters) {
        check_string(filter, "filtro de tópico");
        remaining += 2 + filter.size() + 1;
    }
    // Type 8 with the fixed-header flags 0010 the protocol requires for SUBSCRIBE.
    writer w(out, 0x82, remaining, "SUBSCRIBE");
    w.u16(packet_id);
    for (const auto& filter : filters) {
        w.string(filter);
        w.byte(qos);
    }
}

void encode_unsubscribe(std::string& out, std::uint16_t packet_id, std::span<const std::string> filters) {
    check_packet_id(packet_id, "UNSUBSCRIBE");
    if (filters.empty()) throw std::invalid_argument("UNSUBSCRIBE sem filtros");
    std::size_t remaining = 2;
    for (const auto& filter : filters) {
        check_string(filter, "filtro de tópico");
        remaining += 2 + filter.size();
    }
    // Type 10 with flags 0010; unlike SUBSCRIBE there is no QoS byte per filter.
    writer w(out, 0xA2, remaining, "UNSUBSCRIBE");
    w.u16(packet_id);
    for (const auto& filter : filters) w.string(filter);
}

void encode_publish(std::string& out, std::string_view topic, std::string_view payload, std::uint8_t qos, bool retain,
                    bool dup, std::uint16_t packet_id) {
    check_string(topic, "tópico");
    check_qos(qos);
    // At QoS 0 packet_id is neither checked nor written.
    if (qos > 0) check_packet_id(packet_id, "PUBLISH");
    // Topic length prefix, topic, and a packet id only at QoS above 0. For example, topic "t" at
    // QoS 1 gives 5.
    const std::size_t head = 2 + topic.size() + (qos > 0 ? 2 : 0);
    // Compared this way round so that a payload near SIZE_MAX cannot wrap the sum.
    const std::size_t remaining =
        payload.size() > max_remaining_length - head ? max_remaining_length + 1 : head + payload.size();
    // Type 3 in the high nibble, dup in bit 3, QoS in bits 1–2 and retain in bit 0. For example,
    // QoS 1 with retain gives 0x33.
    const auto first = static_cast<std::uint8_t>(0x30 | (dup ? 0x08 : 0) | qos << 1 | (retain ? 0x01 : 0));
    writer w(out, first, remaining, "PUBLISH");
    w.string(topic);
    if (qos > 0) w.u16(packet_id);
    w.raw(payload);
}

void encode_puback(std::string& out, std::uint16_t packet_id) {
    writer w(out, 0x40, 2, "PUBACK");
    w.u16(packet_id);
}

// A temporary writer emits the whole two-byte packet, 0xC0 0x00; DISCONNECT below is 0xE0 0x00.
void encode_pingreq(std::string& out) { writer(out, 0xC0, 0, "PINGREQ"); }

void encode_disconnect(std::string& out) { writer(out, 0xE0, 0, "DISCONNECT"); }

// ---- decoder ----

namespace {
// The starting buffer size; it grows on demand toward bound_.
constexpr std::size_t initial_buffer = 64 * 1024;
}

decoder::decoder(std::size_t max_payload_bytes)
    : bound_(0), max_payload_(std::min(max_payload_bytes, max_remaining_length)) {
    // The fixed header at its longest, the topic's length and the longest topic, a packet id, the payload.
    bound_ = std::min(5 + 2 + max_string + 2 + max_payload_, 5 + max_remaining_length);
    buffer_.resize(std::min(initial_buffer, bound_));
}

std::span<char> decoder::read_space() {
    // Move the unread bytes (at most one packet's start, when next() was called until false) to the front, so
    // that the room is at the end and one packet never needs more than the bound.
    if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (begin_ != 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // At least one free byte, and at least what the started packet needs. Growth at least doubles
    // but stops at bound_. For example, 65,536 bytes with need_ 100,000 grows to 131,072 when the
    // bound allows.
    const std::size_t want = std::max(need_, end_ + 1);
    if (buffer_.size() < want && buffer_.size() < bound_)
        buffer_.resize(std::min(bound_, std::max(want, 2 * buffer_.size())));
    if (end_ == buffer_.size())
        throw std::logic_error("mqtt_wire::decoder: read_space() com o buffer cheio de pacotes não lidos");
    return {buffer_.data() + end_, buffer_.size() - end_};
}

void decoder::commit(std::size_t n) noexcept {
    n = std::min(n, buffer_.size() - end_);
    if (skip_ != 0) {  // nothing else is buffered while a payload is skipped: its bytes come first
        // For example, with skip_ 1,000 and 300 bytes read, all 300 are dropped and 700 stay to
        // skip. With 1,500 read, 1,000 are dropped and 500 bytes of the next packet remain
        // visible.
        const std::size_t dropped = std::min(skip_, n);
        skip_ -= dropped;
        begin_ += dropped;
    }
    end_ += n;
}

bool decoder::next(packet& out) {
    // Cleared so read_space() never sizes for a packet that has already been handed out.
    need_ = 0;
    // While a payload is skipped, the buffer holds nothing else to parse.
    if (skip_ != 0) return false;
    const auto* p = reinterpret_cast<const std::uint8_t*>(buffer_.data()) + begin_;
    const std::size_t available = end_ - begin_;

    // The fixed header: type and flags, then the remaining length in up to four bytes of seven bits.
    if (available < 2) {
        // The type byte plus the first length byte.
        need_ = 2;
        return false;
    }
    std::size_t remaining = 0;
    std::size_t header = 1;
    for (;;) {
        // header indexes the next length byte. Running out of buffered bytes asks for one more.
        if (header == available) {
            need_ = header + 1;
            return false;
        }
        const std::uint8_t b = p[header];
        remaining |= static_cast<std::size_t>(b & 0x7F) << (7 * (header - 1));
        ++header;
        if ((b & 0x80) == 0) break;
        // Four length bytes, the last still with its continuation bit set.
        if (header == 5) throw protocol_error("comprimento restante com mais de 4 bytes");
    }
    const unsigned type = p[0] >> 4;
    const unsigned flags = p[0] & 0x0F;

    // Only PUBLISH uses its flag bits, for dup, QoS and retain, so it bypasses check_fixed.
    if (type == 3) {
        const std::uint8_t qos = (flags >> 1) & 0x03;
        if (qos == 3) throw protocol_error("PUBLISH com QoS 3");
        const std::size_t id_bytes = qos > 0 ? 2 : 0;
        if (remaining < 2 + id_bytes)
            throw protocol_error("PUBLISH com comprimento restante " + std::to_string(remaining) +
                                 " (menor que o do tópico e do identificador)");
        // The topic length is needed before the packet's full size in the buffer can be known.
        if (available < header + 2) {
            need_ = header + 2;
            return false;
        }
        const std::size_t topic_bytes = read_u16(p + header);
        const std::size_t head = 2 + topic_bytes + id_bytes;  // after the fixed header
        if (head > remaining)
            throw protocol_error("PUBLISH com tópico de " + std::to_string(topic_bytes) +
                                 " bytes num comprimento restante de " + std::to_string(remaining));
        const std::size_t payload_bytes = remaining - head;
        const bool oversize = payload_bytes > max_payload_;
        // An oversize PUBLISH needs only its fixed header, topic and id buffered, which keeps one
        // packet within bound_.
        const std::size_t whole = header + (oversize ? head : remaining);
        if (available < whole) {
            need_ = whole;
            return false;
        }
        const std::string_view topic(reinterpret_cast<const char*>(p) + header + 2, topic_bytes);
        const std::uint16_t id = qos > 0 ? read_u16(p + header + 2 + topic_bytes) : 0;
        const bool dup = (flags & 0x08) != 0;
        const bool retain = (flags & 0x01) != 0;
        if (oversize) {
            out = oversize_publish{topic, payload_bytes, qos, dup, retain, id};
            begin_ += whole;
            // The payload bytes already buffered are dropped now; commit() drops the rest as they
            // arrive. The topic view stays valid because no bytes move until read_space().
            const std::size_t dropped = std::min(payload_bytes, end_ - begin_);
            begin_ += dropped;
            skip_ = payload_bytes - dropped;
        } else {
            out = publish{topic, std::string_view(reinterpret_cast<const char*>(p) + header + head, payload_bytes),
                          qos, dup, retain, id};
            begin_ += whole;
        }
        return true;
    }

    // Checked from the fixed header alone, so a bogus type or length throws before any body is
    // buffered.
    check_fixed(type, flags, remaining);
    if (available < header + remaining) {
        need_ = header + remaining;
        return false;
    }
    const std::uint8_t* body = p + header;
    switch (type) {
        case 2:
            // Only bit 0, session present, may be set in the acknowledge flags.
            if ((body[0] & 0xFE) != 0)
                throw protocol_error("CONNACK com bits reservados ligados nos flags de confirmação (" +
                                     hex(body[0]) + ")");
            out = connack{(body[0] & 0x01) != 0, body[1]};
            break;
        case 4: out = puback{read_u16(body)}; break;
        case 9: {
            // The return codes follow the two-byte packet id; check_fixed's minimum of 3
            // guarantees at least one code.
            const std::span<const std::uint8_t> codes(body + 2, remaining - 2);
            for (const std::uint8_t c : codes)
                if (c > 2 && c != 0x80) throw protocol_error("SUBACK com código de retorno " + hex(c));
            out = suback{read_u16(body), codes};
            break;
        }
        case 11: out = unsuback{read_u16(body)}; break;
        default: out = pingresp{}; break;  // 13: check_fixed let nothing else through
    }
    begin_ += header + remaining;
    return true;
}

// Includes payload bytes of an oversize PUBLISH that have not arrived yet.
std::size_t decoder::pending() const noexcept { return end_ - begin_ + skip_; }

void decoder::reset() noexcept { begin_ = end_ = skip_ = need_ = 0; }

}  // namespace dadosbrutos::platform::mqtt_wire
