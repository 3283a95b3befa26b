/*
 * Hands settled spool records back in one batch, and releases an unreadable record at once while
 * counting it discarded.
 */
#include "persistence/row_ledger.h"

#include "persistence/spool.h"

namespace dadosbrutos {

void row_ledger::unreadable(std::uint64_t seq) {
    if (journal_) journal_->release(seq);
    collector().discarded(discard_reason::spool_ilegivel);
}

void row_ledger::release() {
    if (settled_.empty()) return;
    if (journal_) journal_->release(settled_);
    // Cleared even without a spool, so settled numbers never accumulate.
    settled_.clear();
}

}  // namespace dadosbrutos
