#include "platform/utf8.h"

#include <cstdint>
#include <cstring>

namespace dadosbrutos::platform {

namespace {

// Length of the well-formed sequence that starts at p (Unicode table 3-7), or 0 when it is ill-formed.
// When ill-formed, *subpart receives the length of its maximal subpart (at least 1), which is what one U+FFFD
// replaces.
std::size_t sequence_length(const unsigned char* p, std::size_t left, std::size_t* subpart) noexcept {
    const unsigned char b0 = p[0];
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;        // no overlong forms
        else if (b0 == 0xED) hi = 0x9F;   // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;        // no overlong forms
        else if (b0 == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
    } else {
        if (subpart) *subpart = 1;
        return 0;
    }
    std::size_t i = 1;
    if (i < left && p[i] >= lo && p[i] <= hi) {
        for (++i; i < need && i < left && (p[i] & 0xC0) == 0x80; ++i) {
        }
    }
    if (i == need) return need;
    if (subpart) *subpart = i;
    return 0;
}

bool all_ascii8(const unsigned char* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return (w & 0x8080808080808080ull) == 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        if (n - i >= 8 && all_ascii8(p + i)) {
            i += 8;
            continue;
        }
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = sequence_length(p + i, n - i, nullptr);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            out.push_back(static_cast<char>(p[i]));
            ++i;
            continue;
        }
        std::size_t subpart = 1;
        const std::size_t len = sequence_length(p + i, n - i, &subpart);
        if (len) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");  // U+FFFD
            i += subpart;
        }
    }
    return out;
}

void append_outside_text(std::string& out, std::string_view bytes, std::size_t max_chars) {
    // No character takes more than 4 bytes: a prefix that long holds max_chars whole ones, if the text has them.
    const std::string_view head = bytes.substr(0, max_chars * 4 + 3);
    const std::string valid = to_valid_utf8(head);
    std::size_t end = 0;
    std::size_t chars = 0;
    for (; end < valid.size() && chars < max_chars; ++chars) {
        ++end;
        while (end < valid.size() && (static_cast<unsigned char>(valid[end]) & 0xC0) == 0x80) ++end;
    }
    const bool whole = end == valid.size() && head.size() == bytes.size();
    out.append(valid, 0, end);
    if (!whole) out.append(" … (").append(std::to_string(bytes.size())).append(" bytes)");
}

}  // namespace dadosbrutos::platform
