/*
 * Sends service-manager notifications as single datagrams on an AF_UNIX socket and reads the
 * watchdog period, reading the environment afresh on every call so that nothing is cached between
 * calls.
 */
#include "platform/systemd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/fd_owner.h"

namespace dadosbrutos::platform::systemd {

namespace {

std::string_view env(const char* name) noexcept {
    const char* v = std::getenv(name);
    return v ? std::string_view(v) : std::string_view();
}

// The whole text as a positive decimal, or nothing.
template <class T>
std::optional<T> positive_decimal(std::string_view text) noexcept {
    T v{};
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // Requiring the whole text consumed and a value above zero refuses "12x", "-5", "0" and empty
    // text alike.
    if (text.empty() || r.ec != std::errc{} || r.ptr != text.data() + text.size() || !(v > 0)) return std::nullopt;
    return v;
}

}  // namespace

bool enabled() noexcept { return !env("NOTIFY_SOCKET").empty(); }

bool notify(std::string_view state) noexcept {
    const std::string_view path = env("NOTIFY_SOCKET");
    if (path.empty() || state.empty()) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path socket needs room for its terminating zero; an abstract one is counted by length, not terminated.
    if ((path[0] != '/' && path[0] != '@') || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // A leading '@' becomes a zero byte, which marks the abstract namespace; its length then
    // counts no terminator.
    if (path[0] == '@') addr.sun_path[0] = '\0';
    // For "/run/x" (6 bytes) the length is the offset of sun_path plus 7, counting the zero that
    // addr{} already holds.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '/' ? 1 : 0));

    // Never blocks: a manager that stops reading costs a notification, not the main loop that sends it.
    const fd_owner fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return false;
    for (;;) {
        const ssize_t n = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                                   reinterpret_cast<const sockaddr*>(&addr), len);
        // A count short of the state's size is reported as failure.
        if (n >= 0) return static_cast<std::size_t>(n) == state.size();
        // Only an interrupted send is retried; EAGAIN from the non-blocking socket or any other
        // error gives up at once.
        if (errno != EINTR) return false;
    }
}

std::optional<std::chrono::microseconds> watchdog_interval() noexcept {
    const auto usec = positive_decimal<std::uint64_t>(env("WATCHDOG_USEC"));
    // A period too large for microseconds' representation is refused rather than wrapped.
    if (!usec || *usec > static_cast<std::uint64_t>(std::chrono::microseconds::max().count())) return std::nullopt;
    const std::string_view pid_text = env("WATCHDOG_PID");
    // An unset WATCHDOG_PID takes the period as meant for this process; a set one must parse and
    // equal getpid().
    if (!pid_text.empty()) {
        const auto pid = positive_decimal<long>(pid_text);
        if (!pid || *pid != static_cast<long>(::getpid())) return std::nullopt;
    }
    return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(*usec));
}

}  // namespace dadosbrutos::platform::systemd
