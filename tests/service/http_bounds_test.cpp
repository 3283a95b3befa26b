// What hostile HTTP clients can do to the real executable's metrics server: a header block or request line
// without end costs a bounded amount of memory and is answered 431/414; a crowd of idle connections holds a
// bounded number of descriptors and the server answers again soon after it leaves; a client that trickles its
// request is cut off at the deadline.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "service/executable_harness.h"
#include "support/mqtt_probe.h"
#include "support/raw_http.h"

namespace dadosbrutos::testing {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// Peak resident memory of a process so far, in kB (VmHWM), or -1.
long peak_rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

std::size_t open_fds(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

int status_of(int port, const std::string& path) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(1, 0);
    c.set_read_timeout(2, 0);
    const auto r = c.Get(path);
    return r ? r->status : -1;
}

std::string repeated(std::string_view unit, std::size_t size) {
    std::string out;
    while (out.size() < size) out.append(unit);
    return out;
}

// The soft limit on open files; a systemd service starts with 1024.
void set_open_files(rlim_t soft) {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = std::min(soft, r.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &r);
}

class HttpBounds : public ::testing::Test {
protected:
    void SetUp() override {
        pg_server::shared().reset_database();
        // The service gets a service's limit; the test keeps room for its own crowd.
        rlimit r{};
        ::getrlimit(RLIMIT_NOFILE, &r);
        saved_limit_ = r.rlim_cur;
        set_open_files(1024);
        service_ = std::make_unique<collector_process>(broker_, base_.path(), port_);
        set_open_files(std::max<rlim_t>(saved_limit_, 4096));
        ASSERT_TRUE(service_->started()) << service_->child().output();
        pid_ = service_->child().pid();
    }
    void TearDown() override { set_open_files(saved_limit_); }

    mqtt_broker broker_;
    temp_dir base_;
    const int port_ = free_tcp_port();
    rlim_t saved_limit_ = 0;
    std::unique_ptr<collector_process> service_;
    pid_t pid_ = -1;
};

TEST_F(HttpBounds, EndlessHeadersAreRefusedWithinBoundedMemory) {
    struct Case {
        const char* name;
        std::string head;
        std::string filler;
        const char* status;
    };
    const Case cases[] = {
        {"header lines without end", "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n",
         repeated("X-Enchimento: " + std::string(50, 'a') + "\r\n", 64 * 1024), "HTTP/1.1 431"},
        {"one header line without end", "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Enchimento: ",
         std::string(64 * 1024, 'a'), "HTTP/1.1 431"},
        {"request line without end", "GET /", std::string(64 * 1024, 'a'), "HTTP/1.1 414"},
    };
    constexpr std::size_t limit = 8u << 20;
    const long before = peak_rss_kb(pid_);
    for (const auto& k : cases) {
        raw_http client(port_);
        ASSERT_TRUE(client.connected()) << k.name;
        const std::size_t sent = client.flood(k.head, k.filler, limit, 30s);
        const std::string answer = client.answer(5s);
        EXPECT_TRUE(answer.starts_with(k.status)) << k.name << ": " << answer.substr(0, 80);
        EXPECT_LT(sent, limit) << k.name << ": the server read it all";
        std::printf("%s: cut off after %zu bytes sent\n", k.name, sent);
    }
    const long after = peak_rss_kb(pid_);
    std::printf("peak RSS %ld kB before, %ld kB after\n", before, after);
    EXPECT_LE(after - before, 32 * 1024);
    EXPECT_EQ(status_of(port_, "/livez"), 200);
}

TEST_F(HttpBounds, IdleCrowdHoldsFewDescriptorsAndTheServerAnswersSoonAfterItLeaves) {
    constexpr int crowd_size = 1100;
    const std::size_t base_fds = open_fds(pid_);
    mqtt_probe publisher(broker_);
    std::vector<std::unique_ptr<raw_http>> crowd;
    for (int i = 0; i < crowd_size; ++i) {
        crowd.push_back(std::make_unique<raw_http>(port_, false));
        ASSERT_TRUE(crowd.back()->connected()) << "client " << i << ": " << std::strerror(errno);
    }
    std::size_t most = 0;
    const auto watch = [&] {
        most = std::max(most, open_fds(pid_));
        return most >= base_fds + 60;
    };
    ASSERT_TRUE(wait_for(watch, 10s)) << "the crowd never reached the server: " << most;
    // The service goes on with its own work meanwhile: an unknown message still reaches the log.
    publisher.publish("/IoT/AB1/H1", "durante a multidao", 1);
    EXPECT_TRUE(wait_for(
        [&] {
            watch();
            return todays_log(base_.path()).find("durante a multidao") != std::string::npos;
        },
        20s));
    // The crowd has been there for a while; a few more seconds of counting, past an idle timeout.
    const auto until = clock::now() + 6s;
    wait_for([&] { return watch() && clock::now() >= until; }, 10s);
    std::printf("descriptors: %zu before the crowd, at most %zu with %d clients\n", base_fds, most, crowd_size);
    EXPECT_LE(most, 256u);

    crowd.clear();
    const auto left = clock::now();
    // How soon is a figure (printed below); the bound only catches a server that never comes back.
    ASSERT_TRUE(wait_for([&] { return status_of(port_, "/metrics") == 200; }, 60s));
    const auto back = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - left);
    std::printf("/metrics answered %lld ms after the crowd left\n", static_cast<long long>(back.count()));
    EXPECT_EQ(status_of(port_, "/livez"), 200);
}

TEST_F(HttpBounds, TricklingClientIsCutOffAtTheDeadline) {
    raw_http client(port_);
    ASSERT_TRUE(client.send_all("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    const auto start = clock::now();
    bool closed = false;
    // A header line a second: never idle long enough for the idle timeout, never a whole request.
    while (!closed && clock::now() - start < 30s) {
        if (!client.send_all("X-Lento: a\r\n")) break;
        closed = client.closed_within(1s);
    }
    const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start);
    std::printf("trickling client cut off after %lld ms\n", static_cast<long long>(held.count()));
    EXPECT_GE(held, 9s);
    EXPECT_LE(held, 15s);
    EXPECT_EQ(status_of(port_, "/livez"), 200);
}

}  // namespace
}  // namespace dadosbrutos::testing
