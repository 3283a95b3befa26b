#pragma once
// Small helpers that tests of several subsystems share: parameters for the test database, the main loop on a
// thread of its own, a whole file read back, and a local time built from its fields.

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
