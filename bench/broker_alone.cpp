// The broker read by our own client and main loop with nothing done with the messages: what the service's receive
// path costs before any handler (bench/null_subscriber.c is the same without our layer). Prints the rate between
// the first and the last message, and the process's CPU seconds.
//   broker_alone HOST PORT COUNT IDLE_MS
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/main_loop.h"
#include "platform/mqtt_client.h"

int main(int argc, char** argv) {
    using namespace dadosbrutos;
    using clock = std::chrono::steady_clock;
    if (argc < 5) {
        std::fprintf(stderr, "usage: broker_alone HOST PORT COUNT IDLE_MS\n");
        return 2;
    }
    const long count = std::atol(argv[3]);
    const auto idle = std::chrono::milliseconds(std::atol(argv[4]));
    main_loop loop;
    std::thread runner([&] { loop.run(); });
    auto client = std::make_shared<platform::mqtt_client>(loop);
    platform::mqtt_client::settings s;
    s.host = argv[1];
    s.port = std::atoi(argv[2]);
    client->configure(s);
    long received = 0;
    clock::time_point first{}, last{};
    client->set_publish_handler([&](std::string_view, std::string_view) {
        last = clock::now();
        if (received++ == 0) first = last;
    });
    std::atomic<bool> connected{false};
    client->set_status_handler([&](bool up, platform::TTMSMQTTConnectionStatus) { connected = up; });
    client->connect();
    while (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string topics[] = {"/IoT/#"};
    client->subscribe(topics);
    std::printf("ready\n");
    std::fflush(stdout);
    long seen = -1;
    auto quiet_since = clock::now();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const long r = loop.invoke([&] { return received; });
        if (r != seen) {
            seen = r;
            quiet_since = clock::now();
        }
        if (r >= count || (r > 0 && clock::now() - quiet_since > idle)) break;
    }
    const double secs = loop.invoke([&] { return std::chrono::duration<double>(last - first).count(); });
    client->disconnect();
    loop.quit();
    runner.join();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("received=%ld seconds=%.3f rate=%.0f cpu_seconds=%.2f\n", seen, secs,
                secs > 0 ? static_cast<double>(seen) / secs : 0.0, cpu);
    return 0;
}
