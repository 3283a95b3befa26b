#pragma once
#include <string>
#include <string_view>

namespace dadosbrutos::platform {

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;
// The bytes as UTF-8 text with every invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Outside bytes (a topic, a payload) for a log line: valid UTF-8, at most max_chars characters, and when cut
// " … (N bytes)" with the whole size. A payload of any size costs the log a bounded line.
inline constexpr std::size_t outside_text_chars = 512;
void append_outside_text(std::string& out, std::string_view bytes, std::size_t max_chars = outside_text_chars);

}  // namespace dadosbrutos::platform
