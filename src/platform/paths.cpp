/*
 * Resolves the service's folders and host name from environment variables first, falling back to
 * facts of the running system.
 */
#include "platform/paths.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace dadosbrutos::platform {

std::filesystem::path executable_path() {
    std::error_code ec;
    // On Linux this link names the running binary; if it cannot be read, a fixed name in the
    // current folder stands in.
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path() / "TarvoDadosBrutos";
    return p;
}

std::filesystem::path base_folder() {
    if (const char* home = std::getenv("DADOSBRUTOS_HOME"); home && *home) return std::filesystem::path(home);
    return executable_path().parent_path();
}

std::string computer_name() {
    if (const char* name = std::getenv("COMPUTERNAME"); name) return name;
    std::array<char, 256> host{};
    // One byte short of the zeroed array, so a truncated name still ends in a terminator.
    if (gethostname(host.data(), host.size() - 1) != 0) return {};
    return host.data();
}

std::filesystem::path temp_folder() {
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) return std::filesystem::path(tmp);
    return "/tmp";
}

std::filesystem::path make_private_folder(const std::string& prefix) {
    std::string templ = (temp_folder() / (prefix + "XXXXXX")).string();
    std::vector<char> buf(templ.begin(), templ.end());
    // mkdtemp rewrites the six X's in place, so it needs a writable, terminated copy; it creates
    // the folder with mode 0700.
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp " + templ);
    return std::filesystem::path(buf.data());
}

}  // namespace dadosbrutos::platform
