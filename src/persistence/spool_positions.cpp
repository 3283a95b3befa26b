/*
 * Keeps, per spool identity and queue, the last record number the database holds and the last one
 * this thread tried to write, reading them from the positions table and writing them back in the
 * same transaction as the rows. load reads the table once per connection and checks the spool's
 * identity against it. skip_committed then drops leading rows the table already covers.
 * mark_attempted gathers the positions a write moves, commit_moved writes them and commits, and
 * mark_committed records them only after that commit. A refused read or write sets the state to
 * absent, after which writes carry no positions.
 */
#include "persistence/spool_positions.h"

#include <algorithm>
#include <span>

#include "common/uRegisterLog.h"
#include "persistence/raw_statements.h"
#include "persistence/row_ledger.h"
#include "persistence/spool.h"

namespace dadosbrutos {

namespace rs = raw_statements;
using platform::pg_error;

spool_positions::spool_positions(spool* journal, std::size_t max_retained_rows, step_runner& steps,
                                 row_ledger& ledger)
    : journal_(journal), max_retained_rows_(max_retained_rows), steps_(steps), ledger_(ledger) {}

// Only a table in use is read again; an absent table stays unused after an outage.
void spool_positions::read_again() noexcept {
    if (state_ == state::kept) state_ = state::unknown;
}

void spool_positions::unusable(const pg_error& e) {
    state_ = state::absent;
    TRegisterLog::Log(PackageLogLabel,
                      "Tabela dadosbrutos_spool_posicao indisponível (" + message_of(e) +
                          "): após uma queda, o lote que estava sendo gravado (até " +
                          std::to_string(max_retained_rows_) + " linhas de uma fila) pode ser gravado de novo",
                      true);
}

bool spool_positions::load() {
    // Without a spool there is nothing to read and no outage to report.
    if (!journal_) return true;
    auto& conn = steps_.conn();
    // A connection made since they were read: the server went away meanwhile, perhaps unnoticed between two writes.
    if (state_ == state::kept) {
        // Run as a step, so that an unreachable server is noted as an outage and load returns
        // false.
        if (steps_.run([&] { conn.open(); }) == step_outcome::outage) return false;
        if (conn.connections() != connection_) state_ = state::unknown;
    }
    // absent also returns true: the caller goes on and writes its rows without positions.
    if (state_ != state::unknown) return true;
    // Everything is read into a local map and copied into positions_of_ only after check_identity
    // has compared it with what this thread knew; a throw partway leaves positions_of_ and state_
    // untouched.
    const auto read = [&] {
        stored_positions stored;
        for (const auto& id : journal_->ids()) {
            // Every spool identity gets an entry, all zeros when the table has no row for it, so
            // reading marks it read.
            auto& seqs = stored[id];
            const auto rows = conn.query(rs::spool_positions_query, {id});
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const auto fila = rows.value(i, 0);
                const auto seq = rows.value(i, 1);
                // A row with a NULL column is skipped, and a queue number of qCount or more is
                // ignored.
                if (!fila || !seq) continue;
                const auto q = static_cast<std::size_t>(std::stoul(std::string(*fila)));
                if (q < qCount) seqs[q] = std::stoull(std::string(*seq));
            }
        }
        check_identity(stored);
        for (const auto& [id, seqs] : stored) {
            auto& p = positions_of_[id];
            p.committed = seqs;
            p.read = true;
        }
        state_ = state::kept;
        connection_ = conn.connections();
    };
    // A refusal marks the table unusable yet returns true; only an outage returns false.
    return steps_.run(read, [&](const pg_error& e) { unusable(e); }) != step_outcome::outage;
}

void spool_positions::check_identity(const stored_positions& stored) {
    spool& j = *journal_;
    const std::uint64_t unchecked = j.unchecked_from();
    const std::string checked_id = unchecked != 0 ? j.identity_of(unchecked).id : std::string();
    for (const auto& [id, seqs] : stored) {
        const auto known = positions_of_.find(id);
        for (std::size_t q = 0; q < qCount; ++q) {
            // Unchecked numbers: nobody but another history of this folder wrote them. Later (this process wrote
            // some): a position past anything it committed or tried to.
            const bool foreign =
                unchecked != 0 ? id == checked_id && seqs[q] >= unchecked
                               : known != positions_of_.end() && known->second.read && seqs[q] >= j.first_new_seq() &&
                                     seqs[q] > std::max(known->second.committed[q], known->second.attempted[q]);
            // Example without unchecked numbers: this thread committed 40 and attempted 50 in
            // queue 2; a stored 60 at or past first_new_seq is foreign, a stored 50 is not.
            if (!foreign) continue;
            // Only the first foreign position acts: the identity is replaced once and the check
            // returns without confirming.
            const auto fresh = j.replace_identity();
            TRegisterLog::Log(PackageLogLabel,
                              "Spool: o banco de dados tem a posição " + std::to_string(seqs[q]) + " da fila " +
                                  std::to_string(q) + " da identidade " + id + ", que " +
                                  (unchecked != 0 ? "alcança os números desta pasta a partir de " +
                                                        std::to_string(unchecked)
                                                  : std::string("este processo não gravou")) +
                                  " (pasta restaurada de uma cópia ou clonada?): os registros a partir de " +
                                  std::to_string(fresh.from) + " passam à identidade " + fresh.id +
                                  " e os anteriores seguem conferidos pelas posições",
                              true);
            return;
        }
    }
    // Reached only when no stored position was foreign.
    if (unchecked != 0) j.confirm_identity();
}

void spool_positions::skip_committed(queue_index q, std::vector<raw_record>& rows) {
    // Without a read table nothing is skipped, and the rows are written again.
    if (state_ != state::kept) return;
    // Records an earlier process left, and this process's own whose commit went unanswered (the connection ended
    // between the COMMIT and its answer): the positions read since then tell whether it took.
    spool::identity_range range{{}, 0, 0};
    const identity_positions* p = nullptr;
    std::size_t n = 0;
    // range starts empty, so the first row looks up its identity; later rows reuse p while their
    // numbers stay in that range.
    for (; n < rows.size(); ++n) {
        const std::uint64_t seq = rows[n].seq;
        // A row without a spool number (one the spool turned away) ends the run.
        if (seq == 0) break;
        if (seq < range.from || seq >= range.end) {
            range = journal_->identity_of(seq);
            const auto it = positions_of_.find(range.id);
            p = it == positions_of_.end() ? nullptr : &it->second;
        }
        // Only a leading run is dropped. Example: committed 10 for this queue, rows 8, 9, 10, 11
        // give n = 3.
        if (!p || seq > p->committed[q]) break;
    }
    if (n == 0) return;
    // Committed already: by an earlier process whose end came before its release, or by an unanswered commit.
    ledger_.written(table_of_queue(q), std::span(rows).first(n));
    erase_first(rows, n);
}

auto spool_positions::mark_attempted(queue_index q, std::uint64_t first_seq, std::uint64_t last_seq)
    -> const std::vector<position_params>& {
    // Rebuilt on each call, so mark_committed applies only the positions of the latest
    // mark_attempted.
    moving_.clear();
    moving_params_.clear();
    // Within a queue records are written in order: every record of an earlier identity is in this write or before.
    for (std::uint64_t seq = last_seq;;) {
        const auto range = journal_->identity_of(seq);
        auto& p = positions_of_[range.id];
        // attempted never moves back, even when a smaller range is retried.
        p.attempted[q] = std::max(p.attempted[q], seq);
        moving_.emplace_back(&p, seq);
        moving_params_.push_back({range.id, std::to_string(static_cast<int>(q)), std::to_string(seq)});
        // The walk goes back one identity at a time, taking each one's last number in the write.
        // Example: first 5, last 12, identities starting at 1 and 8 give positions 12 and 7.
        if (range.from <= first_seq || range.from == 0) break;
        seq = range.from - 1;
    }
    return moving_params_;
}

void spool_positions::mark_committed(queue_index q) {
    // Called only after the commit, and with max, so committed never moves back.
    for (const auto& [p, seq] : moving_) p->committed[q] = std::max(p->committed[q], seq);
}

bool spool_positions::commit_moved() {
    auto& conn = steps_.conn();
    try {
        // Runs inside the transaction write_at opened; on a pg_error it is rolled back, so neither
        // the rows nor the positions stay.
        for (const auto& [id, fila, seq] : moving_params_) conn.execute(rs::spool_position_upsert, {id, fila, seq});
        conn.commit();
    } catch (const pg_error& e) {
        conn.rollback();
        // A transient error goes up to the step runner as an outage; any other marks the table
        // absent.
        if (is_transient(e)) throw;
        unusable(e);
        return false;
    }
    return true;
}

}  // namespace dadosbrutos
