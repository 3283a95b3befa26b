/*
 * Tests the systemd notification helpers against a local receiver that stands in for the service
 * manager, with NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID set per test through scoped_env. The
 * parameterised suite runs each case twice, once on a filesystem socket path and once on an
 * abstract address starting with '@'. It checks that states arrive in order and that the sender
 * never blocks. The other tests cover a disabled or unusable socket, an empty state and the
 * parsing of the watchdog interval.
 */
#include "platform/systemd_notify.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include "support/notify_receiver.h"
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd_owner.h"
#include "support/servers.h"

namespace dadosbrutos::platform {
namespace {

using namespace std::chrono_literals;
using testing::notify_receiver;

// Sets variables for one test and puts back what was there before.
class scoped_env {
public:
    // Every variable set through this object returns to its earlier value, or is removed if it had
    // none.
    ~scoped_env() {
        for (const auto& [name, old] : saved_) {
            if (old) ::setenv(name.c_str(), old->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const char* value) {
        // The old value is copied into a std::string before setenv or unsetenv can invalidate the
        // pointer that getenv returned.
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) ::setenv(name.c_str(), value, 1);
        else ::unsetenv(name.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class SystemdNotify : public ::testing::TestWithParam<bool> {  // true: abstract namespace
protected:
    std::string address() const {
        if (!GetParam()) return (dir_.path() / "notify").string();
        // An abstract name has no file behind it, so the pid and the temporary directory's name
        // keep it apart from other test processes running at the same time.
        return "@dadosbrutos-notify-" + std::to_string(::getpid()) + "-" + dir_.path().filename().string();
    }
    testing::temp_dir dir_;
    scoped_env env_;
};

TEST_P(SystemdNotify, EachStateArrivesAsOneDatagramInOrder) {
    const std::string addr = address();
    notify_receiver manager(addr);
    env_.set("NOTIFY_SOCKET", addr.c_str());
    EXPECT_TRUE(systemd::enabled());
    const std::vector<std::string> states = {
        "READY=1",
        "STATUS=Conectado ao broker, gravando",
        "WATCHDOG=1",
        "STATUS=Parando serviço...\nEXTEND_TIMEOUT_USEC=20000000",
        "STOPPING=1",
    };
    // All five states are sent before any is read, so the receiver must queue them as separate
    // datagrams. The fourth holds two assignments split by a newline and must still arrive as one
    // datagram.
    for (const auto& s : states) EXPECT_TRUE(systemd::notify(s)) << s;
    for (const auto& s : states) EXPECT_EQ(manager.next(), s);
    // A zero wait confirms that nothing extra was sent, such as a split or repeated datagram.
    EXPECT_EQ(manager.next(0ms), std::nullopt);
}

// The main loop sends the watchdog pulse: a manager that stops reading must cost notifications, never a stall.
TEST_P(SystemdNotify, AManagerThatStopsReadingNeverBlocksTheSender) {
    const std::string addr = address();
    notify_receiver manager(addr);  // never read
    env_.set("NOTIFY_SOCKET", addr.c_str());
    int sent = 0;
    // Ten thousand sends that are never read fill the receiver's queue. notify must then fail at
    // once instead of waiting, so the count stays below 10,000 and the loop ends.
    for (int i = 0; i < 10'000; ++i) sent += systemd::notify("WATCHDOG=1") ? 1 : 0;
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, 10'000);
    // The first datagram queued is still delivered whole.
    EXPECT_EQ(manager.next(), "WATCHDOG=1");
}

INSTANTIATE_TEST_SUITE_P(PathAndAbstract, SystemdNotify, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Abstract" : "Path"; });

TEST(SystemdNotifyOff, NothingHappensAndNothingThrows) {
    testing::temp_dir dir;
    struct Case {
        const char* socket;  // nullptr: unset
        bool enabled;
    };
    const std::string missing = (dir.path() / "ninguem").string();
    // One byte longer than sun_path can hold, counting the leading '/'.
    const std::string too_long = "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
    // enabled only reports that NOTIFY_SOCKET is set and non-empty; notify must return false for
    // all five rows without throwing.
    const Case cases[] = {
        {nullptr, false},           // not under systemd
        {"", false},                // set but empty
        {missing.c_str(), true},    // nobody listens there
        {"relativo/notify", true},  // neither a path from the root nor abstract
        {too_long.c_str(), true},   // does not fit an address
    };
    for (const auto& c : cases) {
        // A new scoped_env for each row restores NOTIFY_SOCKET before the next row sets it.
        scoped_env env;
        env.set("NOTIFY_SOCKET", c.socket);
        EXPECT_EQ(systemd::enabled(), c.enabled) << (c.socket ? c.socket : "(unset)");
        EXPECT_FALSE(systemd::notify("READY=1")) << (c.socket ? c.socket : "(unset)");
    }
}

TEST(SystemdNotifyOff, EmptyStateIsNotSent) {
    testing::temp_dir dir;
    const std::string addr = (dir.path() / "notify").string();
    notify_receiver manager(addr);
    scoped_env env;
    env.set("NOTIFY_SOCKET", addr.c_str());
    EXPECT_FALSE(systemd::notify(""));
    EXPECT_EQ(manager.next(0ms), std::nullopt);
}

TEST(SystemdWatchdog, IntervalOnlyForThisProcess) {
    const std::string me = std::to_string(::getpid());
    // getpid() + 1 only needs to differ from this process's pid.
    const std::string other = std::to_string(::getpid() + 1);
    struct Case {
        const char* usec;  // nullptr: unset
        const char* pid;   // nullptr: unset
        std::optional<std::chrono::microseconds> expected;
    };
    // Only a positive whole decimal count of microseconds is accepted: zero, a sign, leading or
    // trailing characters and a value too large are all refused. WATCHDOG_PID must name this
    // process unless it is unset or empty.
    const Case cases[] = {
        {nullptr, nullptr, std::nullopt},
        {"30000000", nullptr, 30s},
        {"1", nullptr, 1us},
        {"30000000", me.c_str(), 30s},
        {"30000000", other.c_str(), std::nullopt},  // meant for another process
        {"30000000", "abc", std::nullopt},
        {"30000000", "", 30s},                      // empty counts as unset
        {"0", nullptr, std::nullopt},
        {"", nullptr, std::nullopt},
        {"-5", nullptr, std::nullopt},
        {"12x", nullptr, std::nullopt},
        {" 12", nullptr, std::nullopt},
        {"99999999999999999999999", nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        scoped_env env;
        env.set("WATCHDOG_USEC", c.usec);
        env.set("WATCHDOG_PID", c.pid);
        EXPECT_EQ(systemd::watchdog_interval(), c.expected)
            << (c.usec ? c.usec : "(unset)") << " / " << (c.pid ? c.pid : "(unset)");
    }
}

}  // namespace
}  // namespace dadosbrutos::platform
