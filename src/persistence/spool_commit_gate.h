#pragma once
// spool_commit_gate: rows go to the database only once their messages are released (options::commit_gate, or
// else once the spool has written their records): a message that the receive journal hands to the next process
// after a kill, or that the broker sends again, then has no row committed already. Rows taken reach up to a spool
// number (needed); every row below the last number the gate passed may be committed. While the spool's disk holds
// them back, the waits are counted, said in the gauge and logged once a minute.
//
// Persistence thread only; holds no lock. Borrows the spool and the gate function, which must outlive it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include "persistence/raw_record.h"

namespace dadosbrutos {

class spool;

class spool_commit_gate {
public:
    using gate_fn = std::function<bool(std::uint64_t end, std::chrono::steady_clock::time_point deadline)>;

    // journal null: no spool, nothing to wait for.
    spool_commit_gate(spool* journal, const gate_fn& gate) : journal_(journal), gate_(gate) {}
    spool_commit_gate(const spool_commit_gate&) = delete;
    spool_commit_gate& operator=(const spool_commit_gate&) = delete;

    // The gate must pass these rows (and those queued ones the spool turned away, below away_end).
    void need(std::span<const raw_record> rows, std::uint64_t away_end = 0);
    // A record read back from the spool: written, but its message may wait for a later write.
    void need_read_back(std::uint64_t seq) { needed_ = std::max(needed_, seq + 1); }
    // Waits at most a second; false while the spool's disk holds the rows back: nothing is committed then, not even
    // older rows, and the pass ends.
    bool may_commit();

    // A pass begins; held() says whether it stopped at a closed gate (its wait was the pause).
    void start_pass() noexcept { held_ = false; }
    bool held() const noexcept { return held_; }
    // The thread ends: the gauge goes down, and the next thread says so again if the disk still hangs.
    void end_thread();

private:
    spool* const journal_;
    const gate_fn& gate_;
    std::uint64_t needed_ = 0;
    std::uint64_t open_ = 0;
    bool held_ = false;
    bool behind_ = false;  // said in the log and the gauge
    std::uint64_t unlogged_ = 0;
    std::chrono::steady_clock::time_point logged_{};
};

}  // namespace dadosbrutos
