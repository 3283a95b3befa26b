#pragma once
// Random identifiers from the kernel's source.

#include <cstddef>
#include <string>

namespace dadosbrutos::platform {

// 2 × bytes hexadecimal digits; throws std::system_error when the kernel's source cannot be read.
std::string random_hex(std::size_t bytes);

}  // namespace dadosbrutos::platform
