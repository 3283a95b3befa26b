#include "common/lock_order.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

namespace {

using dadosbrutos::lock_order_checked;
using dadosbrutos::ranked_mutex;

using first_mutex = ranked_mutex<std::mutex, 1>;
using second_mutex = ranked_mutex<std::shared_mutex, 2>;
using leaf_mutex = ranked_mutex<std::mutex, 3>;

TEST(ranked_mutex, RisingRanksAndReleasesInAnyOrderPass) {
    first_mutex a{"a"};
    second_mutex b{"b"};
    leaf_mutex c{"c"};
    {
        std::unique_lock la(a);
        std::shared_lock lb(b);
        std::lock_guard lc(c);
        la.unlock();  // out of order: what is left is still checked by its own rank
    }
    {
        std::lock_guard lc(c);  // everything was released
    }
    // A condition variable releases and takes the lock again through it.
    std::condition_variable_any cv;
    std::unique_lock la(a);
    cv.wait_for(la, std::chrono::milliseconds(1), [] { return false; });
}

// Takes a lock of the first type, then one of the second, on the calling thread.
template <class Outer, class Inner>
void take_nested(const char* outer_name, const char* inner_name) {
    Outer outer{outer_name};
    Inner inner{inner_name};
    std::lock_guard first(outer);
    std::lock_guard second(inner);
}

TEST(ranked_mutexDeathTest, AnyLockNotAboveEveryHeldOneAborts) {
    if (!lock_order_checked) GTEST_SKIP() << "lock order checked only in debug and sanitizer builds";
    EXPECT_DEATH((take_nested<leaf_mutex, first_mutex>("folha", "primeiro")),
                 "lock order: primeiro \\(rank 1\\) taken while folha \\(rank 3\\) is held");
    EXPECT_DEATH((take_nested<leaf_mutex, leaf_mutex>("c", "d")),
                 "lock order: d \\(rank 3\\) taken while c \\(rank 3\\) is held");
}

}  // namespace
