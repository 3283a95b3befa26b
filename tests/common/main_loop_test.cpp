/*
 * Checks main_loop's contract: invoke returns values and rethrows across threads, and posted work
 * keeps its order. Waits on the loop thread keep serving posted work, and quitting or an escaping
 * exception releases callers with loop_stopped.
 */
#include "common/main_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/helpers.h"

namespace {

using dadosbrutos::main_loop;
using dadosbrutos::testing::loop_driver;
using namespace std::chrono_literals;

TEST(main_loop, InvokeFromAnotherThreadReturnsValueAndRethrows) {
    loop_driver d;
    EXPECT_EQ(d.loop.invoke([] { return 42; }), 42);
    // The task runs on the loop thread; the test's own thread is not that thread.
    EXPECT_TRUE(d.loop.invoke([&] { return d.loop.is_loop_thread(); }));
    EXPECT_FALSE(d.loop.is_loop_thread());
    // On the loop thread invoke runs at once instead of waiting for itself.
    EXPECT_EQ(d.loop.invoke([&] { return d.loop.invoke([] { return std::string("dentro"); }); }), "dentro");
    try {
        // The task's exception is rethrown on the invoking thread with its message.
        d.loop.invoke([]() -> int { throw std::runtime_error("falhou no laço"); });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "falhou no laço");
    }
    EXPECT_EQ(d.loop.invoke([] { return 1; }), 1);  // the loop survives the exception it handed back
}

TEST(main_loop, PostedWorkRunsInOrder) {
    loop_driver d;
    std::vector<int> order;
    // k is captured by value, so each task records its own index.
    for (int k = 0; k < 100; ++k) d.loop.post([&order, k] { order.push_back(k); });
    const auto seen = d.loop.invoke([&] { return order; });
    ASSERT_EQ(seen.size(), 100u);
    for (int k = 0; k < 100; ++k) EXPECT_EQ(seen[static_cast<std::size_t>(k)], k);
}

// A worker that hands work to the loop while the loop thread waits for that worker: the wait keeps running
// the hand-overs, so both finish.
TEST(main_loop, WaitUntilOnLoopThreadRunsPostedWork) {
    loop_driver d;
    const bool finished = d.loop.invoke([&] {
        std::atomic<int> handed{0};
        std::atomic<bool> done{false};
        std::thread worker([&] {
            // Each invoke from the worker can only finish because wait_until on the loop thread
            // runs it; otherwise the two threads would deadlock.
            for (int k = 0; k < 5; ++k) handed += d.loop.invoke([&] { return d.loop.is_loop_thread() ? 1 : 0; });
            done = true;
            d.loop.wake();
        });
        const bool ok = d.loop.wait_until([&] { return done.load(); }, 10s);
        worker.join();
        return ok && handed == 5;
    });
    EXPECT_TRUE(finished);
}

TEST(main_loop, WaitUntilGivesUpAtTheBound) {
    main_loop loop;
    // wait_until returns false when its bound runs out, and true when the predicate already holds,
    // even with a zero bound.
    EXPECT_FALSE(loop.wait_until([] { return false; }, 20ms));
    EXPECT_TRUE(loop.wait_until([] { return true; }, 0ms));
}

TEST(main_loop, RunPendingRunsWhatIsQueued) {
    main_loop loop;
    int ran = 0;
    loop.post([&] { ++ran; });
    loop.post([&] {
        ++ran;
        EXPECT_TRUE(loop.is_loop_thread());
    });
    // run_pending runs the queued tasks on the calling thread and returns how many ran;
    // is_loop_thread is true only inside them.
    EXPECT_EQ(loop.run_pending(), 2u);
    EXPECT_EQ(ran, 2);
    EXPECT_FALSE(loop.is_loop_thread());
}

TEST(main_loop, InvokeAfterQuitDoesNotHang) {
    main_loop loop;
    std::thread runner([&] { loop.run(); });
    // A first invoke makes sure run has started before quit is called.
    loop.invoke([] {});
    loop.quit();
    runner.join();
    EXPECT_TRUE(loop.stopping());
    // After quit, invoke throws rather than blocking forever.
    EXPECT_THROW(loop.invoke([] { return 1; }), main_loop::loop_stopped);
}

TEST(main_loop, TaskEscapingAnExceptionEndsTheLoopAndReleasesInvokers) {
    main_loop loop;
    std::atomic<bool> ended_by_exception{false};
    std::thread runner([&] {
        try {
            loop.run();
        } catch (const std::logic_error&) {
            ended_by_exception = true;
        }
    });
    loop.invoke([] {});
    // The throwing task ends run with its exception, and an invoke waiting meanwhile gets
    // loop_stopped instead of hanging.
    loop.post([] { throw std::logic_error("bug"); });
    EXPECT_THROW(loop.invoke([] { return 1; }), main_loop::loop_stopped);
    runner.join();
    EXPECT_TRUE(ended_by_exception);
}

TEST(main_loop, QuitBeforeRunEndsRunAtOnce) {
    main_loop loop;
    loop.quit();
    std::thread runner([&] { loop.run(); });
    runner.join();  // would hang if the early quit were lost
    EXPECT_TRUE(loop.stopping());
}

}  // namespace
