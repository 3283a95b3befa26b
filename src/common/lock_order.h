#pragma once
// ranked_mutex: a mutex with a place in its unit's lock order (the rank; a thread takes ranked locks in rising
// rank). Checking builds abort as soon as a thread takes one while it holds another of the same or a higher rank,
// naming both: an order broken on one path is a deadlock that waits only for the right timing on another.
// Checking builds are the debug builds and those made with DADOSBRUTOS_CHECK_LOCK_ORDER (the sanitizer build);
// elsewhere a ranked_mutex is the plain mutex and costs nothing more. try_lock is not checked: it cannot wait.
// Works with std::lock_guard, std::unique_lock, std::shared_lock and std::condition_variable_any. The locks of an
// array, taken in index order, get their ranks at run time (set_rank) before any thread takes them.

#include <mutex>
#include <shared_mutex>

namespace dadosbrutos {

#if !defined(NDEBUG) || defined(DADOSBRUTOS_CHECK_LOCK_ORDER)
inline constexpr bool lock_order_checked = true;
#else
inline constexpr bool lock_order_checked = false;
#endif

namespace lock_order {
// The rank of a lock that guards a few fields and is never held while another ranked lock is taken: after every
// unit's own order, so that a thread may take it under any of theirs and nothing under it.
inline constexpr int leaf_rank = 1000;
// The calling thread is about to wait for a lock of this rank: aborts when it holds one of the same or a higher rank.
void check(int rank, const char* name) noexcept;
void held(const void* lock, int rank, const char* name) noexcept;
void released(const void* lock) noexcept;
}  // namespace lock_order

template <class Mutex, int Rank>
class ranked_mutex {
public:
    explicit constexpr ranked_mutex(const char* name) noexcept : name_(name) {}
    ranked_mutex(const ranked_mutex&) = delete;
    ranked_mutex& operator=(const ranked_mutex&) = delete;
    void set_rank(int rank) noexcept { rank_ = rank; }

    void lock() {
        if constexpr (lock_order_checked) lock_order::check(rank_, name_);
        mutex_.lock();
        if constexpr (lock_order_checked) lock_order::held(this, rank_, name_);
    }
    bool try_lock() {
        if (!mutex_.try_lock()) return false;
        if constexpr (lock_order_checked) lock_order::held(this, rank_, name_);
        return true;
    }
    void unlock() {
        if constexpr (lock_order_checked) lock_order::released(this);
        mutex_.unlock();
    }

    void lock_shared()
        requires requires(Mutex& m) { m.lock_shared(); }
    {
        if constexpr (lock_order_checked) lock_order::check(rank_, name_);
        mutex_.lock_shared();
        if constexpr (lock_order_checked) lock_order::held(this, rank_, name_);
    }
    bool try_lock_shared()
        requires requires(Mutex& m) { m.try_lock_shared(); }
    {
        if (!mutex_.try_lock_shared()) return false;
        if constexpr (lock_order_checked) lock_order::held(this, rank_, name_);
        return true;
    }
    void unlock_shared()
        requires requires(Mutex& m) { m.unlock_shared(); }
    {
        if constexpr (lock_order_checked) lock_order::released(this);
        mutex_.unlock_shared();
    }

private:
    Mutex mutex_;
    [[maybe_unused]] const char* const name_;
    [[maybe_unused]] int rank_ = Rank;
};

}  // namespace dadosbrutos
