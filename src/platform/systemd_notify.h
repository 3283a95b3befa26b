#pragma once
// The service manager's notification protocol, spoken by hand: one datagram of "KEY=value" lines to the AF_UNIX
// socket named by $NOTIFY_SOCKET ("@name" names one in the abstract namespace). Outside systemd, or under a unit
// that does not ask for notifications, the variable is unset and every call does nothing. Never throws; safe from
// any thread (each call opens and closes its own socket, so no descriptor leaks into children).

#include <chrono>
#include <optional>
#include <string_view>

namespace dadosbrutos::platform::systemd {

// True when $NOTIFY_SOCKET is set: the service manager listens.
bool enabled() noexcept;

// Sends state ("READY=1", "STOPPING=1", "WATCHDOG=1", "STATUS=<text>", "EXTEND_TIMEOUT_USEC=<n>", several of them
// separated by newlines). True when the datagram went out whole; false when notifications are off or it failed.
bool notify(std::string_view state) noexcept;

// The watchdog's period from $WATCHDOG_USEC, when the service manager expects "WATCHDOG=1" from this process
// ($WATCHDOG_PID, when set, must be this process). Ping at half of it.
std::optional<std::chrono::microseconds> watchdog_interval() noexcept;

}  // namespace dadosbrutos::platform::systemd
