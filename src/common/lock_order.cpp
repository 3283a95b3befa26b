/*
 * Keeps, for each thread, a short list of the ranked locks it holds, in the order taken, and
 * aborts with a message as soon as that thread is about to wait for a lock while holding one of
 * the same or a higher rank. Because the record is thread_local, it needs no locking of its own.
 * check runs before waiting, held after acquiring, and released before unlocking.
 */
#include "common/lock_order.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace dadosbrutos::lock_order {

namespace {

struct held_lock {
    const void* lock;
    int rank;
    const char* name;
};

// The ranked locks the thread holds, in the order taken. A thread never holds many.
struct held_locks {
    // Sixteen entries; taking a seventeenth while sixteen are held aborts instead of overflowing.
    std::array<held_lock, 16> locks{};
    std::size_t count = 0;
};

thread_local held_locks this_thread_holds;

[[noreturn]] void broken(const char* what, const char* name, int rank, const held_lock* other) noexcept {
    if (other) {
        std::fprintf(stderr, "lock order: %s (rank %d) %s while %s (rank %d) is held\n", name, rank, what, other->name,
                     other->rank);
    } else {
        std::fprintf(stderr, "lock order: %s (rank %d) %s\n", name, rank, what);
    }
    std::fflush(stderr);
    std::abort();
}

}  // namespace

void check(int rank, const char* name) noexcept {
    auto& held = this_thread_holds;
    for (std::size_t i = 0; i < held.count; ++i)
        if (held.locks[i].rank >= rank) broken("taken", name, rank, &held.locks[i]);
}

void held(const void* lock, int rank, const char* name) noexcept {
    auto& held = this_thread_holds;
    if (held.count == held.locks.size()) broken("taken with too many locks held", name, rank, nullptr);
    held.locks[held.count++] = {lock, rank, name};
}

void released(const void* lock) noexcept {
    auto& held = this_thread_holds;
    // Usually the last one taken; a unique_lock may release out of order.
    for (std::size_t i = held.count; i-- > 0;) {
        if (held.locks[i].lock != lock) continue;
        // Shifts later entries down to keep the taking order, e.g. holding A, B, C and releasing B
        // leaves A, C; a lock never recorded is ignored.
        for (std::size_t k = i + 1; k < held.count; ++k) held.locks[k - 1] = held.locks[k];
        --held.count;
        return;
    }
}

}  // namespace dadosbrutos::lock_order
