#pragma once
#include <string>
#include <string_view>

namespace dadosbrutos::platform {

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;
// The bytes as UTF-8 text with every invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace dadosbrutos::platform
