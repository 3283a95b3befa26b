/*
 * Tests an MQTT client wire codec: a streaming decoder that takes bytes through read_space and
 * commit and hands packets out through next, and the encode_* functions that append packets to a
 * string. bytes_of turns readable hex-and-quote text into bytes, and describe turns each decoded
 * packet alternative into one line of text, so that every case compares plain strings. decode
 * drives the decoder in the order it needs: drain next until it returns false, ask for read space,
 * copy bytes in, commit them, and repeat, catching protocol_error as a final line. The tables
 * check exact bytes and lines, and the single tests probe length boundaries, oversize skipping,
 * reset and encoder refusals.
 */
#include "platform/mqtt_wire.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace dadosbrutos::platform::mqtt_wire {
namespace {

using namespace std::string_literals;

// Bytes written as hex pairs and 'quoted text', e.g. "30 05 00 01 'a' 'hi'".
std::string bytes_of(std::string_view text) {
    std::string out;
    // Spaces only separate tokens; every other token is either a quoted run or exactly two hex
    // digits.
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
        } else if (text[i] == '\'') {
            // The text between the quotes is appended as is, and i moves past the closing quote.
            const auto close = text.find('\'', i + 1);
            out.append(text.substr(i + 1, close - i - 1));
            i = close + 1;
        } else {
            // Two characters are read as one base-16 byte, e.g. "3b" becomes 0x3b.
            out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
            i += 2;
        }
    }
    return out;
}

// Shared by the publish and oversize lines so both print their header fields in the same form;
// to_string of a bool gives 0 or 1.
std::string flags_text(std::uint8_t qos, bool dup, bool retain, std::uint16_t id) {
    return "qos=" + std::to_string(qos) + " dup=" + std::to_string(dup) + " retain=" + std::to_string(retain) +
           " id=" + std::to_string(id);
}

// A packet as one line of text, so that a table can say what it expects.
struct describe {
    std::string operator()(const connack& c) const {
        return "connack sp=" + std::to_string(c.session_present) + " rc=" + std::to_string(c.return_code);
    }
    std::string operator()(const suback& s) const {
        std::string codes;
        // Return codes joined by commas with none before the first, e.g. "0,128,2".
        for (auto c : s.return_codes) codes += (codes.empty() ? "" : ",") + std::to_string(c);
        return "suback id=" + std::to_string(s.packet_id) + " codes=" + codes;
    }
    std::string operator()(const unsuback& u) const { return "unsuback id=" + std::to_string(u.packet_id); }
    std::string operator()(const puback& a) const { return "puback id=" + std::to_string(a.packet_id); }
    std::string operator()(const pingresp&) const { return "pingresp"; }
    std::string operator()(const publish& p) const {
        return "publish " + flags_text(p.qos, p.dup, p.retain, p.packet_id) + " " + std::string(p.topic) + "=" +
               std::string(p.payload);
    }
    std::string operator()(const oversize_publish& o) const {
        return "oversize " + flags_text(o.qos, o.dup, o.retain, o.packet_id) + " " + std::string(o.topic) + " " +
               std::to_string(o.payload_bytes) + " bytes";
    }
};

// Feeds bytes in reads of at most `chunk`, taking every packet after each read. One line per packet, and a last
// line "error: <message>" when the decoder refused the input.
std::string decode(decoder& d, std::string_view bytes, std::size_t chunk) {
    std::string text;
    packet p;
    try {
        for (;;) {
            while (d.next(p)) text += std::visit(describe{}, p) + "\n";
            EXPECT_LE(d.buffer_size(), d.buffer_bound());
            if (bytes.empty()) break;
            // While bytes remain the decoder must always offer some room, or the loop could never
            // make progress.
            const auto space = d.read_space();
            EXPECT_FALSE(space.empty());
            // The read is the smallest of the offered room, the chunk and what is left; a chunk of
            // SIZE_MAX means as much as the room allows.
            const std::size_t n = std::min({space.size(), chunk, bytes.size()});
            std::memcpy(space.data(), bytes.data(), n);
            // commit tells the decoder how many of the bytes just copied into its space are now
            // part of the stream.
            d.commit(n);
            bytes.remove_prefix(n);
        }
    } catch (const protocol_error& e) {
        // Packets decoded before the throw are already in text, so the error line always comes
        // last.
        text += "error: "s + e.what() + "\n";
    }
    return text;
}

// ---- decoding ----

constexpr std::size_t table_limit = 8;  // the largest payload the table's decoder hands out whole

// One row of the decoding table: the bytes in bytes_of notation and the lines the decode helper
// should produce.
struct DecodeCase {
    std::string_view name;
    std::string_view bytes;
    std::string_view expected;  // lines of packets; an "error: " line holds a part of the message
};

class MqttWireDecode : public ::testing::TestWithParam<DecodeCase> {};

// Whole and byte by byte alike: the decoder's answer never depends on how the reads cut the stream.
TEST_P(MqttWireDecode, DecodesWholeAndByteByByte) {
    const DecodeCase& c = GetParam();
    const std::string expected(c.expected);
    // Where an expected error line starts; npos means the case expects only packets.
    const auto error_at = expected.find("error: ");
    // Reads of one byte and reads as large as the offered room must give the same text.
    for (const std::size_t chunk : {std::size_t{1}, SIZE_MAX}) {
        decoder d(table_limit);
        const std::string got = decode(d, bytes_of(c.bytes), chunk);
        if (error_at == std::string::npos) {
            EXPECT_EQ(got, expected) << "reads of " << chunk;
        } else {
            // 7 is the length of "error: ", so the packet lines and the error prefix must match
            // exactly.
            EXPECT_EQ(got.substr(0, error_at + 7), expected.substr(0, error_at + 7)) << "reads of " << chunk;
            // The message itself only has to contain the expected fragment, searched from where
            // the error line starts.
            EXPECT_NE(got.find(expected.substr(error_at + 7), error_at), std::string::npos)
                << got << "reads of " << chunk;
        }
    }
}

// Worked lengths: "30 0b" is 11 = 2 + 1 topic byte + 8 payload bytes, exactly table_limit; "30 0c"
// leaves 9, so it is oversize. "32 84 01" is 4 + 1*128 = 132, minus 2 for the topic length, 1 for
// the topic and 2 for the id, giving 127. "30 ff ff ff 7f" is 268435455, minus 3 gives 268435452.
// "d0 80 00" is a zero with a continuation byte and "20 82 80 00" is 2. "90 82 80 04" is 2 +
// 4*16384 = 65538.
INSTANTIATE_TEST_SUITE_P(
    Table, MqttWireDecode,
    ::testing::Values(
        DecodeCase{"connack", "20 02 00 00", "connack sp=0 rc=0\n"},
        DecodeCase{"connack session present refused", "20 02 01 05", "connack sp=1 rc=5\n"},
        DecodeCase{"suback with a refusal", "90 05 00 07 00 80 02", "suback id=7 codes=0,128,2\n"},
        DecodeCase{"unsuback", "b0 02 00 09", "unsuback id=9\n"},
        DecodeCase{"puback", "40 02 12 34", "puback id=4660\n"},
        DecodeCase{"pingresp", "d0 00", "pingresp\n"},
        DecodeCase{"publish qos 0", "30 07 00 03 'a/b' 'hi'", "publish qos=0 dup=0 retain=0 id=0 a/b=hi\n"},
        DecodeCase{"publish qos 1 dup retain", "3b 08 00 01 'a' 00 05 'xyz'",
                   "publish qos=1 dup=1 retain=1 id=5 a=xyz\n"},
        DecodeCase{"publish qos 2 is handed out", "34 05 00 01 'a' 00 06", "publish qos=2 dup=0 retain=0 id=6 a=\n"},
        DecodeCase{"publish with empty topic and payload", "30 02 00 00", "publish qos=0 dup=0 retain=0 id=0 =\n"},
        DecodeCase{"payload at the limit", "30 0b 00 01 'a' '12345678'",
                   "publish qos=0 dup=0 retain=0 id=0 a=12345678\n"},
        DecodeCase{"payload past the limit skipped, next packet read", "30 0c 00 01 'a' '123456789' d0 00",
                   "oversize qos=0 dup=0 retain=0 id=0 a 9 bytes\npingresp\n"},
        DecodeCase{"oversize told before its payload arrives", "32 84 01 00 01 'a' 12 34",
                   "oversize qos=1 dup=0 retain=0 id=4660 a 127 bytes\n"},
        DecodeCase{"longest remaining length", "30 ff ff ff 7f 00 01 'a'",
                   "oversize qos=0 dup=0 retain=0 id=0 a 268435452 bytes\n"},
        DecodeCase{"non-minimal remaining lengths", "d0 80 00 20 82 80 00 00 01", "pingresp\nconnack sp=0 rc=1\n"},
        DecodeCase{"several packets in one read", "20 02 00 00 90 03 00 01 01 30 03 00 01 'a' d0 00",
                   "connack sp=0 rc=0\nsuback id=1 codes=1\npublish qos=0 dup=0 retain=0 id=0 a=\npingresp\n"},
        DecodeCase{"an incomplete packet waits", "30 07 00 03 'a/b'", ""},
        DecodeCase{"a fifth remaining length byte", "30 80 80 80 80", "error: comprimento restante com mais de 4"},
        DecodeCase{"connack reserved header bits", "21 02 00 00", "error: CONNACK com bits reservados"},
        DecodeCase{"connack longer than 2, refused from its header", "20 03",
                   "error: CONNACK com comprimento restante 3 (esperado 2)"},
        DecodeCase{"connack reserved acknowledge bits", "20 02 02 00", "error: flags de confirmação (0x02)"},
        DecodeCase{"puback reserved header bits", "42 02 00 01", "error: PUBACK com bits reservados"},
        DecodeCase{"puback longer than 2", "40 03", "error: PUBACK com comprimento restante 3"},
        DecodeCase{"suback without a return code", "90 02 00 01", "error: SUBACK com comprimento restante 2"},
        DecodeCase{"suback longer than any subscribe asks", "90 82 80 04",
                   "error: SUBACK com comprimento restante 65538 (esperado de 3 a 65537)"},
        DecodeCase{"suback return code 3", "90 04 00 01 00 03", "error: SUBACK com código de retorno 0x03"},
        DecodeCase{"unsuback reserved header bits", "b2 02 00 01", "error: UNSUBACK com bits reservados"},
        DecodeCase{"pingresp with a body", "d0 01", "error: PINGRESP com comprimento restante 1"},
        DecodeCase{"publish qos 3", "36 03", "error: PUBLISH com QoS 3"},
        DecodeCase{"publish too short for its packet id", "32 03", "error: PUBLISH com comprimento restante 3"},
        DecodeCase{"publish topic longer than its packet", "30 03 00 05 'a'", "error: tópico de 5 bytes"},
        DecodeCase{"packets before an error are handed out", "d0 00 f0 00",
                   "pingresp\nerror: tipo de pacote que um cliente não recebe (15)"}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) {
        std::string name;
        // Parameter names may hold only letters, digits and underscores, so every other character
        // becomes '_'.
        for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

TEST(MqttWireDecoder, RefusesEveryTypeAClientNeverReceives) {
    // CONNECT, PUBREC, PUBREL, PUBCOMP, SUBSCRIBE, UNSUBSCRIBE, PINGREQ, DISCONNECT and the reserved 0 and 15, each
    // with the header flags its type takes, so that it is the type that is refused.
    for (const unsigned type : {0u, 1u, 5u, 6u, 7u, 8u, 10u, 12u, 14u, 15u}) {
        // Types 6, 8 and 10 are the ones whose fixed header flags must be 0010; the rest take 0.
        const unsigned flags = type == 6 || type == 8 || type == 10 ? 2 : 0;
        // The header byte, a remaining length of 2, then two body bytes, so only the type can be
        // refused.
        const std::string packet{static_cast<char>(type << 4 | flags), 2, 0, 1};
        decoder d(table_limit);
        EXPECT_EQ(decode(d, packet, SIZE_MAX),
                  "error: tipo de pacote que um cliente não recebe (" + std::to_string(type) + ")\n");
    }
}

// Encodes a PUBLISH without dup or retain, at QoS 0 with packet id 0 unless given.
std::string publish_bytes(std::string_view topic, std::string_view payload, std::uint8_t qos = 0,
                          std::uint16_t id = 0) {
    std::string out;
    encode_publish(out, topic, payload, qos, false, false, id);
    return out;
}

// Each count of remaining length bytes, at its first and last value, from the encoder through the decoder.
TEST(MqttWireDecoder, RemainingLengthAtEachByteCountBoundary) {
    struct boundary {
        std::size_t remaining;
        std::string_view length_bytes;
    };
    // 127 and 128 are the last one-byte and first two-byte remaining lengths; 16383 and 16384 are
    // the same step from two to three bytes.
    for (const boundary b : {boundary{127, "7f"}, boundary{128, "80 01"}, boundary{16'383, "ff 7f"},
                             boundary{16'384, "80 80 01"}}) {
        // At QoS 0 there is no packet id, so the remaining length is 2 topic length bytes, 1 topic
        // byte and the payload.
        const std::string payload(b.remaining - 3, 'x');
        const std::string wire = publish_bytes("a", payload);
        EXPECT_EQ(wire, bytes_of("30 "s + std::string(b.length_bytes) + " 00 01 'a'") + payload) << b.remaining;
        // A payload limit of 1 MiB keeps every boundary payload under it, so each one is handed
        // out whole.
        decoder d(1 << 20);
        EXPECT_EQ(decode(d, wire, SIZE_MAX), "publish qos=0 dup=0 retain=0 id=0 a=" + payload + "\n");
    }
}

// A PUBLISH that makes the buffer grow, one over the limit spread over reads of every size, then more packets: the
// large one arrives whole, the oversize one is told and dropped, the next ones decode, and the buffer stays in
// its bound the whole time.
TEST(MqttWireDecoder, SkipsAnOversizePayloadAcrossReadsAndReadsOn) {
    // A limit of 100000 lets the 90000-byte payload through whole and makes the 1000000-byte one
    // oversize.
    decoder d(100'000);
    const std::string large(90'000, 'L');
    const std::string first = publish_bytes("t", large);
    const std::string stream = first + publish_bytes("big", std::string(1'000'000, 'B'), 1, 7) +
                               bytes_of("d0 00") + publish_bytes("t", "after");

    // Once its header is in, the large packet gets the room it needs in one read.
    auto space = d.read_space();
    // The first packet's remaining length is 90003, which takes three length bytes, so 6 bytes are
    // the fixed header plus the topic length.
    std::memcpy(space.data(), stream.data(), 6);
    d.commit(6);
    packet p;
    EXPECT_FALSE(d.next(p));
    // With the header known, the decoder offers at least the rest of the packet at once.
    EXPECT_GE(d.read_space().size(), first.size() - 6);

    std::string text;
    std::size_t at = 6, read = 0, largest_buffer = 0;
    // Read sizes cycle so that packet edges fall at many different offsets within reads.
    const std::size_t reads[] = {1, 7, 4'096, 65'536, 3, 100'000};
    while (at < stream.size()) {
        space = d.read_space();
        const std::size_t n = std::min({space.size(), reads[read++ % std::size(reads)], stream.size() - at});
        std::memcpy(space.data(), stream.data() + at, n);
        d.commit(n);
        at += n;
        while (d.next(p)) {
            text += std::visit(describe{}, p) + "\n";
            if (std::holds_alternative<oversize_publish>(p)) {
                EXPECT_GT(d.pending(), 0u);  // the payload's rest
            }
        }
        // Sampled after each drain, so the maximum reflects what the decoder kept between reads.
        largest_buffer = std::max(largest_buffer, d.buffer_size());
    }
    EXPECT_EQ(text, "publish qos=0 dup=0 retain=0 id=0 t=" + large +
                        "\noversize qos=1 dup=0 retain=0 id=7 big 1000000 bytes\npingresp\n"
                        "publish qos=0 dup=0 retain=0 id=0 t=after\n");
    EXPECT_EQ(d.pending(), 0u);
    // The buffer grew past 64 KiB to hold the 90000-byte packet whole.
    EXPECT_GT(largest_buffer, 64u * 1024);
    EXPECT_LE(largest_buffer, d.buffer_bound());
    // The bound reads as 5 fixed header bytes, a 2-byte topic length, a 65535-byte topic, a 2-byte
    // packet id and the 100000-byte payload limit.
    EXPECT_EQ(d.buffer_bound(), 5 + 2 + 65'535 + 2 + 100'000u);
}

// A new connection starts clean, even in the middle of skipping a payload.
TEST(MqttWireDecoder, ResetDropsWhatIsBufferedAndTheSkip) {
    decoder d(table_limit);
    // "84 01" is a remaining length of 132; minus 3 for the topic leaves 129 payload bytes, of
    // which only "xy" arrives.
    EXPECT_EQ(decode(d, bytes_of("30 84 01 00 01 'a' 'xy'"), SIZE_MAX),
              "oversize qos=0 dup=0 retain=0 id=0 a 129 bytes\n");
    // 129 payload bytes minus the 2 received leaves 127 still to skip.
    EXPECT_EQ(d.pending(), 127u);
    d.reset();
    EXPECT_EQ(d.pending(), 0u);
    // The lone 40 starts a PUBACK whose length has not arrived, leaving pending at 1.
    EXPECT_EQ(decode(d, bytes_of("d0 00 40"), SIZE_MAX), "pingresp\n");
    EXPECT_EQ(d.pending(), 1u);
    d.reset();
    // After the second reset the stray byte is gone and the next byte is read as a new header.
    EXPECT_EQ(decode(d, bytes_of("d0 00"), SIZE_MAX), "pingresp\n");
}

// ---- encoding ----

struct EncodeCase {
    std::string_view name;
    std::function<void(std::string&)> encode;
    std::string_view expected;
};

class MqttWireEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(MqttWireEncode, AppendsTheExpectedBytes) {
    // The "before" prefix checks that encoders append and never overwrite what the string already
    // holds.
    std::string out = "before";
    GetParam().encode(out);
    EXPECT_EQ(out, "before" + bytes_of(GetParam().expected));
}

// Shared by the encoding table and the refusals; two filters check that each one gets its own
// length and, when subscribing, its QoS byte.
const std::vector<std::string> two_filters = {"a/#", "b"};

// Connect flags 02 are clean session alone; 16 is a QoS 2 will (0x10), the will flag (0x04) and
// clean session (0x02). SUBSCRIBE and UNSUBSCRIBE headers carry flags 0010. A retained PUBLISH
// sets bit 0, dup sets bit 3 and the QoS sits in bits 1 and 2, so QoS 1 with dup is 0x3a. The
// password-only case shows flags 02: without a username the password flag and field are left out.
INSTANTIATE_TEST_SUITE_P(
    Table, MqttWireEncode,
    ::testing::Values(
        EncodeCase{"connect clean with keepalive",
                   [](std::string& o) { encode_connect(o, {.client_id = "c", .keepalive_s = 60}); },
                   "10 0d 00 04 'MQTT' 04 02 00 3c 00 01 'c'"},
        EncodeCase{"connect with every field",
                   [](std::string& o) {
                       // Flags ec = username 0x80 + password 0x40 + will retain 0x20 + will QoS 1
                       // 0x08 + will flag 0x04, with clean session off. The fields follow in the
                       // order client id, will topic, will payload, username, password.
                       encode_connect(o, {.client_id = "c",
                                          .clean_session = false,
                                          .keepalive_s = 0x0102,
                                          .username = "u",
                                          .password = "p",
                                          .will_topic = "w",
                                          .will_payload = "x",
                                          .will_qos = 1,
                                          .will_retain = true});
                   },
                   "10 19 00 04 'MQTT' 04 ec 01 02 00 01 'c' 00 01 'w' 00 01 'x' 00 01 'u' 00 01 'p'"},
        EncodeCase{"connect drops a password without a username",
                   [](std::string& o) { encode_connect(o, {.client_id = "c", .password = "p"}); },
                   "10 0d 00 04 'MQTT' 04 02 00 00 00 01 'c'"},
        EncodeCase{"connect with a qos 2 will and an empty client id",
                   [](std::string& o) { encode_connect(o, {.will_topic = "w", .will_qos = 2}); },
                   "10 11 00 04 'MQTT' 04 16 00 00 00 00 00 01 'w' 00 00"},
        EncodeCase{"subscribe", [](std::string& o) { encode_subscribe(o, 10, two_filters, 1); },
                   "82 0c 00 0a 00 03 'a/#' 01 00 01 'b' 01"},
        EncodeCase{"unsubscribe", [](std::string& o) { encode_unsubscribe(o, 10, two_filters); },
                   "a2 0a 00 0a 00 03 'a/#' 00 01 'b'"},
        EncodeCase{"publish qos 0 retained", [](std::string& o) { encode_publish(o, "a", "hi", 0, true, false, 9); },
                   "31 05 00 01 'a' 'hi'"},
        EncodeCase{"publish qos 1 dup", [](std::string& o) { encode_publish(o, "a", "hi", 1, false, true, 0x1234); },
                   "3a 07 00 01 'a' 12 34 'hi'"},
        EncodeCase{"publish qos 2", [](std::string& o) { encode_publish(o, "a", "", 2, false, false, 1); },
                   "34 05 00 01 'a' 00 01"},
        EncodeCase{"puback", [](std::string& o) { encode_puback(o, 0x1234); }, "40 02 12 34"},
        EncodeCase{"pingreq", [](std::string& o) { encode_pingreq(o); }, "c0 00"},
        EncodeCase{"disconnect", [](std::string& o) { encode_disconnect(o); }, "e0 00"}),
    [](const ::testing::TestParamInfo<EncodeCase>& info) {
        std::string name;
        for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

// A field past its bound or a request the protocol has no packet for throws, and leaves the buffer as it was.
TEST(MqttWireEncoder, RefusesWhatNoPacketCanHold) {
    const std::string longest(65'535, 's');
    const std::string too_long(65'536, 's');
    const std::vector<std::string> long_filter = {too_long};
    const std::vector<std::string> no_filters;
    // A payload one byte past what a remaining length holds, mapped and never touched.
    const std::size_t huge = max_remaining_length - 3 + 1;
    // An anonymous read-only mapping with MAP_NORESERVE gives a view of that size without
    // reserving memory for it, so the encoder has to refuse from the size alone.
    void* mapped = ::mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    const std::string_view huge_payload(static_cast<const char*>(mapped), huge);

    struct refusal {
        std::string_view name;
        std::function<void(std::string&)> encode;
        bool length;  // std::length_error, else std::invalid_argument
    };
    const refusal refusals[] = {
        {"client id", [&](std::string& o) { encode_connect(o, {.client_id = too_long}); }, true},
        {"username", [&](std::string& o) { encode_connect(o, {.username = too_long}); }, true},
        {"password", [&](std::string& o) { encode_connect(o, {.username = "u", .password = too_long}); }, true},
        {"will topic", [&](std::string& o) { encode_connect(o, {.will_topic = too_long}); }, true},
        {"will payload", [&](std::string& o) { encode_connect(o, {.will_topic = "w", .will_payload = too_long}); },
         true},
        {"will qos 3", [&](std::string& o) { encode_connect(o, {.will_topic = "w", .will_qos = 3}); }, false},
        {"filter", [&](std::string& o) { encode_subscribe(o, 1, long_filter, 0); }, true},
        {"unsubscribed filter", [&](std::string& o) { encode_unsubscribe(o, 1, long_filter); }, true},
        {"no filters", [&](std::string& o) { encode_subscribe(o, 1, no_filters, 0); }, false},
        {"no filters to unsubscribe", [&](std::string& o) { encode_unsubscribe(o, 1, no_filters); }, false},
        {"subscribe id 0", [&](std::string& o) { encode_subscribe(o, 0, two_filters, 0); }, false},
        {"subscribe qos 3", [&](std::string& o) { encode_subscribe(o, 1, two_filters, 3); }, false},
        {"topic", [&](std::string& o) { encode_publish(o, too_long, "", 0, false, false, 0); }, true},
        {"publish qos 1 id 0", [&](std::string& o) { encode_publish(o, "a", "", 1, false, false, 0); }, false},
        {"publish past the remaining length",
         [&](std::string& o) { encode_publish(o, "a", huge_payload, 0, false, false, 0); }, true},
    };
    // Each refusal runs on a string holding "before", so a partial append would show.
    for (const refusal& r : refusals) {
        std::string out = "before";
        if (r.length)
            EXPECT_THROW(r.encode(out), std::length_error) << r.name;
        else
            EXPECT_THROW(r.encode(out), std::invalid_argument) << r.name;
        // A refused encode must leave the output exactly as it was.
        EXPECT_EQ(out, "before") << r.name;
    }
    ::munmap(mapped, huge);

    // The longest fields themselves are fine.
    std::string out;
    encode_connect(out, {.client_id = longest,
                         .username = longest,
                         .password = longest,
                         .will_topic = longest,
                         .will_payload = longest});
    // 1 header byte, 3 remaining length bytes, 10 variable header bytes (2 + 4 for "MQTT", the
    // level, the flags and 2 for keepalive), then five fields of 2 + 65535 bytes each.
    EXPECT_EQ(out.size(), 1 + 3 + 10 + 5 * (2 + 65'535u));
    out.clear();
    encode_publish(out, longest, "p", 0, false, false, 0);
    // A payload limit of 1 still passes the one-byte payload whole, while the 65535-byte topic is
    // handed out in full alongside it.
    decoder d(1);
    EXPECT_EQ(decode(d, out, SIZE_MAX), "publish qos=0 dup=0 retain=0 id=0 " + longest + "=p\n");
}

}  // namespace
}  // namespace dadosbrutos::platform::mqtt_wire
