#pragma once
// Where the service keeps its files, and other facts of the host.

#include <filesystem>
#include <string>

namespace dadosbrutos::platform {

// The base folder: $DADOSBRUTOS_HOME when set and not empty, otherwise the folder of the running executable.
std::filesystem::path base_folder();
// The full path of the running executable.
std::filesystem::path executable_path();
// $COMPUTERNAME when set, otherwise the host name. Empty when neither can be had.
std::string computer_name();
// $TMPDIR or /tmp.
std::filesystem::path temp_folder();
// A new private folder (mode 0700) under the temporary folder; throws std::system_error when it cannot be made.
std::filesystem::path make_private_folder(const std::string& prefix);

}  // namespace dadosbrutos::platform
