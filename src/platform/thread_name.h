#pragma once
// Names the calling thread, so that top -H, ps -L and a debugger tell the process's threads apart. The kernel keeps
// 15 bytes of a name; a longer one is cut there.

#include <string_view>

namespace dadosbrutos::platform {

void name_this_thread(std::string_view name) noexcept;

}  // namespace dadosbrutos::platform
