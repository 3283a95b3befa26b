// What a broker sends (any bytes), read by the MQTT decoder. The input's first four bytes are the sizes of the
// reads that feed it (0: as much as the decoder offers), cycling; the rest is the stream.
//
// Never a crash and no exception but protocol_error; the buffer stays within its bound and the room offered is never
// empty; every view lies in the bytes read; a decoder fed in the input's reads and one fed whole say the same; one
// with a larger payload limit says the same too, except that it hands out whole the payloads between the two limits
// (which the smaller one reports as oversize, with the same topic and size) and waits for the last one's bytes;
// each PUBLISH handed out, written again by the encoder, reads back as itself.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/mqtt_wire.h"

namespace {

using namespace dadosbrutos::platform::mqtt_wire;
using dadosbrutos::fuzzing::check;

constexpr std::size_t small_limit = 64;
constexpr std::size_t large_limit = 1024;

std::string flags_text(std::uint8_t qos, bool dup, bool retain, std::uint16_t id) {
    return " qos=" + std::to_string(qos) + " dup=" + std::to_string(dup) + " retain=" + std::to_string(retain) +
           " id=" + std::to_string(id) + " ";
}

// A packet as text, a PUBLISH over `limit` told the way an oversize one is.
std::string describe(const packet& p, std::size_t limit) {
    if (const auto* x = std::get_if<publish>(&p)) {
        check(x->qos <= 2, "a PUBLISH with QoS 3");
        if (x->payload.size() > limit)
            return "oversize" + flags_text(x->qos, x->dup, x->retain, x->packet_id) + std::string(x->topic) + " " +
                   std::to_string(x->payload.size());
        return "publish" + flags_text(x->qos, x->dup, x->retain, x->packet_id) + std::string(x->topic) + "=" +
               std::string(x->payload);
    }
    if (const auto* x = std::get_if<oversize_publish>(&p)) {
        check(x->qos <= 2, "an oversize PUBLISH with QoS 3");
        return "oversize" + flags_text(x->qos, x->dup, x->retain, x->packet_id) + std::string(x->topic) + " " +
               std::to_string(x->payload_bytes);
    }
    if (const auto* x = std::get_if<suback>(&p)) {
        std::string text = "suback " + std::to_string(x->packet_id);
        for (const auto c : x->return_codes) {
            check(c <= 2 || c == 0x80, "a SUBACK return code that is no QoS and no refusal");
            text += " " + std::to_string(c);
        }
        check(!x->return_codes.empty(), "a SUBACK without return codes");
        return text;
    }
    if (const auto* x = std::get_if<connack>(&p))
        return "connack " + std::to_string(x->session_present) + " " + std::to_string(x->return_code);
    if (const auto* x = std::get_if<puback>(&p)) return "puback " + std::to_string(x->packet_id);
    if (const auto* x = std::get_if<unsuback>(&p)) return "unsuback " + std::to_string(x->packet_id);
    return "pingresp";
}

bool inside(const void* data, std::size_t size, const char* begin, const char* end) {
    const auto* p = static_cast<const char*>(data);
    return size == 0 || (p >= begin && p <= end && static_cast<std::size_t>(end - p) >= size);
}

// The views a packet holds lie in [begin, end): the bytes read into the buffer.
void check_views(const packet& p, const char* begin, const char* end) {
    bool ok = true;
    if (const auto* x = std::get_if<publish>(&p))
        ok = inside(x->topic.data(), x->topic.size(), begin, end) &&
             inside(x->payload.data(), x->payload.size(), begin, end);
    else if (const auto* x = std::get_if<oversize_publish>(&p))
        ok = inside(x->topic.data(), x->topic.size(), begin, end);
    else if (const auto* x = std::get_if<suback>(&p))
        ok = inside(x->return_codes.data(), x->return_codes.size(), begin, end);
    check(ok, "a view outside the bytes read");
}

struct outcome {
    std::vector<std::string> packets;
    std::string error;  // empty: the stream was read to its end
    std::size_t pending = 0;
};

// A PUBLISH handed out, written again by the encoder, and how it was told.
struct written_again {
    std::string wire;
    std::string told;
};

// Feeds the stream in reads of reads[i] bytes (cycling; 0: all the room offered), taking every packet after each
// and telling it as describe(packet, told_limit) does.
outcome run(decoder& d, std::string_view stream, const std::array<std::size_t, 4>& reads, std::size_t told_limit,
            std::vector<written_again>* publishes = nullptr) {
    const std::size_t limit = d.buffer_bound() - (5 + 2 + 65'535 + 2);  // the decoder's own
    outcome o;
    packet p;
    const char* buffer_begin = nullptr;
    const char* filled_end = nullptr;
    try {
        for (std::size_t read = 0;; ++read) {
            while (d.next(p)) {
                check_views(p, buffer_begin, filled_end);
                if (const auto* x = std::get_if<publish>(&p)) {
                    check(x->payload.size() <= limit, "a PUBLISH handed out over the limit");
                    if (publishes != nullptr && (x->qos == 0 || x->packet_id != 0)) {  // the encoder refuses id 0
                        written_again w{{}, describe(p, told_limit)};
                        encode_publish(w.wire, x->topic, x->payload, x->qos, x->retain, x->dup, x->packet_id);
                        publishes->push_back(std::move(w));
                    }
                }
                if (const auto* x = std::get_if<oversize_publish>(&p))
                    check(x->payload_bytes > limit, "an oversize PUBLISH within the limit");
                o.packets.push_back(describe(p, told_limit));
            }
            check(d.buffer_size() <= d.buffer_bound(), "a buffer past its bound");
            if (stream.empty()) break;
            const auto space = d.read_space();
            check(!space.empty(), "no room offered");
            check(d.buffer_size() <= d.buffer_bound(), "a buffer past its bound");
            const std::size_t want = reads[read % reads.size()];
            const std::size_t n = std::min({space.size(), want == 0 ? space.size() : want, stream.size()});
            std::memcpy(space.data(), stream.data(), n);
            d.commit(n);
            stream.remove_prefix(n);
            buffer_begin = space.data() + space.size() - d.buffer_size();
            filled_end = space.data() + n;
        }
    } catch (const protocol_error& e) {
        o.error = e.what();
        check(!o.error.empty(), "a protocol error without a reason");
    }
    o.pending = d.pending();
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::array<std::size_t, 4> reads{};
    const std::size_t control = std::min(size, reads.size());
    for (std::size_t i = 0; i < control; ++i) reads[i] = data[i];
    const std::string_view stream(reinterpret_cast<const char*>(data) + control, size - control);
    constexpr std::array<std::size_t, 4> whole{};

    decoder small_in_reads(small_limit);
    std::vector<written_again> publishes;
    const outcome a = run(small_in_reads, stream, reads, small_limit, &publishes);

    decoder small_whole(small_limit);
    const outcome b = run(small_whole, stream, whole, small_limit);
    check(a.packets == b.packets, "the reads changed the packets");
    check(a.error == b.error, "the reads changed the error");
    if (a.error.empty()) check(a.pending == b.pending, "the reads changed what is pending");

    decoder large(large_limit);
    const outcome c = run(large, stream, reads, small_limit);
    check(c.error == a.error, "the payload limit changed the error");
    const bool same = c.packets == a.packets;
    // The smaller limit tells an oversize PUBLISH as soon as its topic is in; the larger waits for its payload.
    const bool one_waiting = a.error.empty() && c.packets.size() + 1 == a.packets.size() &&
                             std::equal(c.packets.begin(), c.packets.end(), a.packets.begin()) &&
                             a.packets.back().starts_with("oversize") && c.pending > 0;
    check(same || one_waiting, "the payload limit changed more than the oversize PUBLISHes");

    // Each PUBLISH written again reads back as itself.
    for (const written_again& w : publishes) {
        decoder d(small_limit);
        const outcome again = run(d, w.wire, whole, small_limit);
        check(again.error.empty() && again.pending == 0 && again.packets == std::vector<std::string>{w.told},
              "a PUBLISH written again does not read back as itself");
    }

    // A new connection starts clean whatever the last one left.
    small_in_reads.reset();
    check(small_in_reads.pending() == 0, "bytes pending after a reset");
    const outcome fresh = run(small_in_reads, std::string_view("\xd0\x00", 2), whole, small_limit);
    check(fresh.error.empty() && fresh.packets == std::vector<std::string>{"pingresp"}, "no fresh start after reset");
    return 0;
}
