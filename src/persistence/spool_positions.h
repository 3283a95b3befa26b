#pragma once
// spool_positions: the positions table (dadosbrutos_spool_posicao) as the persistence thread keeps it: per spool
// identity and queue, the last record committed to the database. With it, a write commits its rows and the
// positions they move in one transaction, so that rows an earlier process (or an unanswered commit) wrote already
// are known and skipped; reading it also confirms the spool's identity, or replaces one that another history of
// the folder used. Read once per thread, and again after every outage or new connection. Without a spool, or once
// the table proves unusable, every write goes alone.
//
// Persistence thread only; holds no lock. Borrows the spool, the thread's step runner (its connection) and its row
// ledger, which must outlive it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "persistence/raw_record.h"
#include "persistence/step_runner.h"

namespace dadosbrutos {

class row_ledger;
class spool;

class spool_positions {
public:
    // One moved position as the upsert's parameters: identity, queue, number.
    using position_params = std::array<std::string, 3>;

    spool_positions(spool* journal, std::size_t max_retained_rows, step_runner& steps, row_ledger& ledger);
    spool_positions(const spool_positions&) = delete;
    spool_positions& operator=(const spool_positions&) = delete;

    // Reads the table unless it is known already on the current connection; false on an outage.
    bool load();
    // An outage: once the database is back they are read again, since an ambiguous commit, or another process,
    // may have moved them meanwhile.
    void read_again() noexcept;
    // True while the table is read and usable: writes carry their positions.
    bool kept() const noexcept { return state_ == state::kept; }

    // Drops (as committed) the leading rows, left by an earlier process, that the positions table says are in the
    // database already.
    void skip_committed(queue_index q, std::vector<raw_record>& rows);
    // The positions a write of queue q's records first_seq..last_seq moves: the last number of each identity
    // among them (a restart or a detour of the spool starts a new one), marked as attempted. For a caller that
    // writes them in its own transaction, then calls mark_committed once it commits.
    const std::vector<position_params>& mark_attempted(queue_index q, std::uint64_t first_seq,
                                                       std::uint64_t last_seq);
    void mark_committed(queue_index q);
    // Runs a write of queue q's rows first_seq..last_seq; with the positions table, in one transaction with the
    // new positions.
    template <class Write>
    void write_at(queue_index q, std::uint64_t first_seq, std::uint64_t last_seq, Write&& write);

private:
    enum class state : std::uint8_t { unknown, kept, absent };
    // Per spool identity and queue: the last sequence number committed (as read, or written since) and the last one
    // this thread tried to write.
    struct identity_positions {
        std::array<std::uint64_t, qCount> committed{};
        std::array<std::uint64_t, qCount> attempted{};
        bool read = false;
    };
    using stored_positions = std::map<std::string, std::array<std::uint64_t, qCount>, std::less<>>;

    // A position of the spool's identity that its history cannot explain (a folder restored from a copy, a cloned
    // one): its new numbers take a new identity. Otherwise the identity is confirmed.
    void check_identity(const stored_positions& stored);
    void unusable(const platform::pg_error& e);
    // Writes the moved positions and commits the open transaction. False when the table refused them (rolled
    // back, and the table is not used again): the caller writes its rows alone. A transient error goes on.
    bool commit_moved();

    spool* const journal_;
    const std::size_t max_retained_rows_;  // said in the log when the table is unusable
    step_runner& steps_;
    row_ledger& ledger_;
    state state_ = state::unknown;  // unknown again after every outage
    std::map<std::string, identity_positions, std::less<>> positions_of_;
    std::vector<std::pair<identity_positions*, std::uint64_t>> moving_;  // by mark_attempted
    std::vector<position_params> moving_params_;                         // id, queue, number of each
    std::uint64_t connection_ = 0;  // the database connection they were read on
};

template <class Write>
void spool_positions::write_at(queue_index q, std::uint64_t first_seq, std::uint64_t last_seq, Write&& write) {
    if (state_ != state::kept || last_seq == 0) {
        write();
        return;
    }
    mark_attempted(q, first_seq, last_seq);
    auto& conn = steps_.conn();
    conn.begin();
    try {
        write();
    } catch (...) {
        conn.rollback();
        throw;
    }
    if (!commit_moved()) {
        write();  // the table went away or is not ours to write: the rows go alone
        return;
    }
    mark_committed(q);
}

}  // namespace dadosbrutos
