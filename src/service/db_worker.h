#pragma once
// db_worker: database reads that must not hold the main loop (the H1 hardware handler's seed, the ignore list's
// reload). Owns one thread and one connection of its own; every call a job makes on it is bounded by the
// parameters' connect and response timeouts, so a database that hangs holds this thread, never the loop. Jobs run
// in order and hand their results to the loop themselves (main_loop::post). A job submitted under the name of one
// still waiting replaces it, so a flood of requests costs one read; a job that answers false runs again after
// retry_interval unless a newer one of its name came meanwhile.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/pg_connection.h"

namespace dadosbrutos {

class db_worker {
public:
    // True when done; false to run again after retry_interval. An exception counts as false.
    using job = std::function<bool(platform::pg_connection&)>;

    explicit db_worker(platform::pg_params params,
                       std::chrono::milliseconds retry_interval = std::chrono::seconds(5));
    ~db_worker();  // drops the waiting jobs; a running one ends within the response bound
    db_worker(const db_worker&) = delete;
    db_worker& operator=(const db_worker&) = delete;

    // The connection's parameters from the next job on.
    void set_params(platform::pg_params params);
    void submit(std::string name, job work);
    void cancel(std::string_view name);  // a waiting job; a running one finishes

private:
    struct entry {
        std::string name;
        job work;
        std::chrono::steady_clock::time_point not_before;
    };
    void run(std::stop_token stop) noexcept;

    const std::chrono::milliseconds retry_interval_;
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::vector<entry> jobs_;  // a few at most: one per name
    platform::pg_params params_;
    bool params_changed_ = false;
    std::jthread thread_;  // last: started once everything above exists
};

}  // namespace dadosbrutos
