/*
 * Runs named database jobs one at a time on a thread of its own. The thread holds the mutex except
 * while a job runs. Jobs sit in a small vector, each with a not_before time. The loop picks the
 * earliest job, waits until it is due or something earlier arrives, runs it with the lock
 * released, and queues a failed job again after retry_interval. submit, cancel and set_params only
 * change the vector or the parameters under the lock and wake the loop.
 */
#include "service/db_worker.h"

#include <algorithm>
#include <utility>

#include "common/uRegisterLog.h"
#include "platform/thread_name.h"

namespace dadosbrutos {

db_worker::db_worker(platform::pg_params params, std::chrono::milliseconds retry_interval)
    : retry_interval_(retry_interval), params_(std::move(params)), thread_([this](std::stop_token stop) { run(stop); }) {}

db_worker::~db_worker() {
    {
        std::lock_guard lock(mutex_);
        // Cleared before the stop so the woken loop finds nothing to start; the jthread's
        // destructor then joins it.
        jobs_.clear();
    }
    thread_.request_stop();  // wakes the wait
}

void db_worker::set_params(platform::pg_params params) {
    std::lock_guard lock(mutex_);
    params_ = std::move(params);
    params_changed_ = true;
}

void db_worker::submit(std::string name, job work) {
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        const auto same = std::find_if(jobs_.begin(), jobs_.end(), [&](const entry& e) { return e.name == name; });
        if (same != jobs_.end()) {
            // A replacement is due at once, which also cancels any retry delay the old job was
            // waiting out.
            same->work = std::move(work);
            same->not_before = now;
        } else {
            jobs_.push_back({std::move(name), std::move(work), now});
        }
    }
    cv_.notify_one();
}

void db_worker::cancel(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::erase_if(jobs_, [&](const entry& e) { return e.name == name; });
}

void db_worker::run(std::stop_token stop) noexcept {
    platform::name_this_thread("db-worker");
    std::unique_lock lock(mutex_);
    // Built under the lock from the current parameters, so any set_params before this point is
    // already used and the flag can be cleared.
    platform::pg_connection conn(params_);
    params_changed_ = false;
    while (!stop.stop_requested()) {
        if (jobs_.empty()) {
            // Returns on a submission or on a stop request; the loop condition then decides.
            cv_.wait(lock, stop, [this] { return !jobs_.empty(); });
            continue;
        }
        const auto next = std::min_element(jobs_.begin(), jobs_.end(),
                                           [](const entry& a, const entry& b) { return a.not_before < b.not_before; });
        if (const auto due = next->not_before; std::chrono::steady_clock::now() < due) {
            // A submission (due at once) or a stop ends the wait early.
            cv_.wait_until(lock, stop, due, [this, due] {
                // A new submission is stamped now, which is earlier than due, so it ends the wait.
                return std::any_of(jobs_.begin(), jobs_.end(), [due](const entry& e) { return e.not_before < due; });
            });
            continue;
        }
        entry running = std::move(*next);
        jobs_.erase(next);
        if (params_changed_) {
            conn.set_params(params_);
            params_changed_ = false;
        }
        // Released during the database call so that submit, cancel and set_params never wait on a
        // slow server.
        lock.unlock();
        bool done = false;
        try {
            done = running.work(conn);
        } catch (const std::exception& e) {
            TRegisterLog::Log(PackageLogLabel, "[" + running.name + "] " + e.what(), true);
        } catch (...) {
            TRegisterLog::Log(PackageLogLabel, "[" + running.name + "] erro desconhecido", true);
        }
        lock.lock();
        const bool superseded =
            std::any_of(jobs_.begin(), jobs_.end(), [&](const entry& e) { return e.name == running.name; });
        // A same-named job submitted while this one ran carries newer work, so retrying the old
        // one would only repeat it.
        if (!done && !superseded)
            jobs_.push_back({std::move(running.name), std::move(running.work),
                             std::chrono::steady_clock::now() + retry_interval_});
    }
}

}  // namespace dadosbrutos
