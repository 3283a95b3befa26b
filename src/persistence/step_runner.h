#pragma once
// step_runner: how the persistence thread runs one database step on its connection. A transient error is an
// outage, told to its owner (the thread notes it once and keeps the step's rows); any other pg_error is a refusal
// of the step's data, handed to the caller. Persistence thread only; holds no lock.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "platform/pg_connection.h"

namespace dadosbrutos {

// What became of one database step.
enum class step_outcome : std::uint8_t {
    written,
    outage,   // the database could not be reached (noted): the step's rows stay for the next pass
    refused,  // the server refused the statement for its data: retrying it would fail again
};

struct ignore_refusal {
    void operator()(const platform::pg_error&) const noexcept {}
};

// Errors after which the same write may succeed later: the connection, the server's resources or state, a
// cancelled or conflicting statement. Anything else is an error in the data and fails again.
bool is_transient(const platform::pg_error& e);

// The exception's text without its trailing line ends and blanks.
std::string message_of(const std::exception& e);

// Logs under the persistence loop's own label, as its catch-all does.
void log_loop_error(const std::string& message);

class step_runner {
public:
    using outage_fn = std::function<void(const platform::pg_error&)>;

    step_runner(platform::pg_connection& conn, outage_fn on_outage)
        : conn_(conn), on_outage_(std::move(on_outage)) {}
    step_runner(const step_runner&) = delete;
    step_runner& operator=(const step_runner&) = delete;

    platform::pg_connection& conn() noexcept { return conn_; }

    // Runs one database step. A transient pg_error is an outage: noted, and the step's rows stay for the next pass.
    // Any other pg_error is a refusal, handed to on_refused first. Other exceptions go on to the loop's trap.
    template <class Step, class OnRefused = ignore_refusal>
    step_outcome run(Step&& step, OnRefused&& on_refused = {}) {
        try {
            step();
            return step_outcome::written;
        } catch (const platform::pg_error& e) {
            if (is_transient(e)) {
                on_outage_(e);
                return step_outcome::outage;
            }
            on_refused(e);
            return step_outcome::refused;
        }
    }

private:
    platform::pg_connection& conn_;
    outage_fn on_outage_;
};

// Below this, the rows of a refused COPY or upsert are retried one by one.
inline constexpr std::size_t kBisectLeaf = 16;

// Writes items [first, last) with one statement (write_range, which settles them when written); when the server
// refuses it, halves the range until the offending items stand alone, and writes kBisectLeaf items or fewer one by
// one (write_one: false on an outage). `done` advances over items written or given up, in order. False on an
// outage.
template <class WriteRange, class WriteOne>
bool write_halving(std::size_t first, std::size_t last, std::size_t& done, WriteRange& write_range,
                   WriteOne& write_one) {
    switch (write_range(first, last)) {
        case step_outcome::written:
            done = last;
            return true;
        case step_outcome::outage:
            return false;
        case step_outcome::refused:
            break;
    }
    if (last - first <= kBisectLeaf) {
        for (std::size_t i = first; i < last; ++i) {
            if (!write_one(i)) return false;
            done = i + 1;
        }
        return true;
    }
    const std::size_t mid = first + (last - first) / 2;
    return write_halving(first, mid, done, write_range, write_one) &&
           write_halving(mid, last, done, write_range, write_one);
}

}  // namespace dadosbrutos
