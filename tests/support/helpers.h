#pragma once
// Small helpers that tests of several subsystems share: parameters for the test database, the main loop on a
// thread of its own, a whole file read back, a folder nobody can write, and a local time built from its fields.

#include <sys/fsuid.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "common/main_loop.h"
#include "platform/pg_connection.h"
#include "support/servers.h"

namespace dadosbrutos::testing {

// The test role on the server's test database, with its password.
inline platform::pg_params params_of(const pg_server& pg,
                                     int connect_timeout_s = platform::pg_params{}.connect_timeout_s) {
    platform::pg_params p;
    p.host = pg.host();
    p.port = pg.port();
    p.user = pg_server::user;
    p.password = pg_server::password;
    p.database = pg_server::database;
    p.connect_timeout_s = connect_timeout_s;
    return p;
}

// Parameters of a server that is not there: a free port on loopback.
inline platform::pg_params unreachable_params() {
    platform::pg_params p;
    p.host = "127.0.0.1";
    p.port = free_tcp_port();
    p.user = "ninguem";
    p.password = "x";
    p.database = "nenhum";
    p.connect_timeout_s = 1;
    return p;
}

// The main loop, run by a thread of its own for the life of a test.
class loop_driver {
public:
    loop_driver() : thread_([this] { loop.run(); }) {
        loop.invoke([] {});  // the loop runs: a quit from now on is not lost
    }
    ~loop_driver() {
        loop.quit();
        thread_.join();
    }
    loop_driver(const loop_driver&) = delete;
    loop_driver& operator=(const loop_driver&) = delete;

    std::thread::id id() const { return thread_.get_id(); }

    main_loop loop;

private:
    std::thread thread_;  // last: it runs the loop above
};

// Counts the calls of a timer's handler, and those that ran off the loop thread.
struct loop_call_counter {
    main_loop& loop;
    std::atomic<int> calls{0};
    std::atomic<int> off_loop{0};
    void count() {
        if (!loop.is_loop_thread()) ++off_loop;
        ++calls;
    }
};

// The bytes of a file ("" when it cannot be read).
inline std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// File access as an unprivileged user, for this thread and the threads it starts while this lives (root ignores
// permissions; another user is unprivileged already).
class unprivileged_files {
public:
    unprivileged_files() {
        if (::geteuid() == 0) ::setfsuid(65534);
    }
    ~unprivileged_files() {
        if (::geteuid() == 0) ::setfsuid(0);
    }
    unprivileged_files(const unprivileged_files&) = delete;
    unprivileged_files& operator=(const unprivileged_files&) = delete;
};

// Nothing in `folder` (a child of `parent`) can be created or written any more, but the files named `except`;
// `parent` stays open to all. Undone by restore_writable.
inline void make_unwritable(const std::filesystem::path& parent, const std::filesystem::path& folder,
                            const std::string& except) {
    namespace fs = std::filesystem;
    const auto read = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    const auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    fs::permissions(parent, fs::perms::owner_all | read | exec);
    for (const auto& e : fs::directory_iterator(folder))
        fs::permissions(e.path(), e.path().filename() == except ? fs::perms::all & ~exec : read);
    fs::permissions(folder, read | exec);
}
inline void restore_writable(const std::filesystem::path& folder) {
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
}

// A local date and time; the time zone's rules decide whether daylight saving applies.
inline std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace dadosbrutos::testing
