/*
 * Holds a database commit back until the spool reports the records it depends on as written.
 * need() raises the required bound from each batch, and may_commit() waits up to one second for it
 * through gate_ when set, or the spool's wait_written otherwise. A bound once reached is kept, so
 * later commits at or below it pass without waiting. A timeout counts the held commit, raises the
 * spool_behind gauge and logs at most once a minute.
 */
#include "persistence/spool_commit_gate.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/uRegisterLog.h"
#include "domain/collector_metrics.h"
#include "persistence/spool.h"

namespace dadosbrutos {

using std::chrono::steady_clock;

void spool_commit_gate::need(std::span<const raw_record> rows, std::uint64_t away_end) {
    if (!journal_) return;
    // Within a queue numbers grow: the last row with a record has the highest.
    std::uint64_t end = away_end;
    // Rows with seq 0 carry no record; e.g. seqs 5, 7, 0 with away_end 3 give end 8.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        if (it->seq != 0) {
            end = std::max(end, it->seq + 1);
            break;
        }
    needed_ = std::max(needed_, end);
}

bool spool_commit_gate::may_commit() {
    if (needed_ <= open_) return true;
    constexpr auto bound = std::chrono::seconds(1);
    const auto deadline = steady_clock::now() + bound;
    // Copied so a need() arriving during the wait does not move what open_ records.
    const std::uint64_t end = needed_;
    const bool open = gate_ ? gate_(end, deadline) : journal_->wait_written(end, deadline);
    const auto now = steady_clock::now();
    if (open) {
        open_ = end;
        if (std::exchange(behind_, false)) {
            collector().spool_behind.set(0);
            TRegisterLog::Log(PackageLogLabel, "Spool: o disco voltou a acompanhar; gravação no banco retomada.",
                              false);
        }
        return true;
    }
    held_ = true;
    collector().commits_held.inc();
    ++unlogged_;
    if (!std::exchange(behind_, true)) collector().spool_behind.set(1);
    // Timeouts between log lines accumulate in unlogged_ and are reported together.
    if (now - logged_ >= std::chrono::minutes(1)) {
        logged_ = now;
        TRegisterLog::Log(PackageLogLabel,
                          "Spool: o disco não gravou a tempo (" + std::to_string(std::exchange(unlogged_, 0)) +
                              " espera(s) de 1 s esgotada(s)); a gravação no banco aguarda a cópia em disco",
                          true);
    }
    return false;
}

void spool_commit_gate::end_thread() {
    // Resets the gauge so a thread ending while behind leaves no stale flag.
    if (behind_) collector().spool_behind.set(0);
}

}  // namespace dadosbrutos
