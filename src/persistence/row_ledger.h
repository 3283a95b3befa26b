#pragma once
// The only place a row leaves the persistence thread: its spool record is kept for release and its outcome counted
// in one call, so that received + recovered = written + discarded + pending has one owner on this side of the
// queue. Records go back to the spool only by release(), once what wrote them has committed.

#include <cstdint>
#include <span>
#include <vector>

#include "domain/collector_metrics.h"

namespace dadosbrutos {

class spool;

class row_ledger {
public:
    explicit row_ledger(spool* journal) : journal_(journal) {}

    template <class Row>
    void written(stored_table t, std::span<Row> rows) {
        for (const auto& r : rows) settle(r.seq);
        collector().written(t, rows.size());
    }
    template <class Row>
    void written(stored_table t, const Row& r) {
        settle(r.seq);
        collector().written(t);
    }
    template <class Row>
    void discarded(discard_reason why, std::span<Row> rows) {
        for (const auto& r : rows) settle(r.seq);
        collector().discarded(why, rows.size());
    }
    template <class Row>
    void discarded(discard_reason why, const Row& r) {
        settle(r.seq);
        collector().discarded(why);
    }
    // Rows that leave with no record in the spool (it turned them away): counted only.
    void lost(discard_reason why, std::uint64_t n) const { collector().discarded(why, n); }
    // A spool record that cannot be read back: no row came of it; released at once.
    void unreadable(std::uint64_t seq);
    // Hands the settled records back to the spool.
    void release();

private:
    void settle(std::uint64_t seq) {
        if (seq != 0) settled_.push_back(seq);  // 0: the spool turned the row away
    }

    spool* journal_;
    std::vector<std::uint64_t> settled_;
};

}  // namespace dadosbrutos
