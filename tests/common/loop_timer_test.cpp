#include "common/loop_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/uRegisterLog.h"
#include "support/helpers.h"
#include "support/recorders.h"
#include "support/servers.h"

namespace {

using dadosbrutos::loop_timer;
using dadosbrutos::main_loop;
using dadosbrutos::testing::loop_driver;
using dadosbrutos::testing::recording_log;
using dadosbrutos::testing::wait_for;
using namespace std::chrono_literals;

// Counts handler calls and checks that each runs on the loop thread.
struct counting_handler : dadosbrutos::testing::loop_call_counter {
    loop_timer::handler handler() {
        return [this] { count(); };
    }
};

// Bounded look for something that must not happen: a few intervals of a 50 ms timer.
constexpr auto quiet_window = 250ms;

TEST(main_loop, TimedWorkRunsInTimeOrderOnceDue) {
    loop_driver d;
    std::vector<int> order;
    std::atomic<int> ran{0};
    const auto now = main_loop::clock::now();
    d.loop.post_at(now + 60ms, [&] { order.push_back(3); ++ran; });
    d.loop.post_at(now + 20ms, [&] { order.push_back(1); ++ran; });
    d.loop.post_at(now + 20ms, [&] { order.push_back(2); ++ran; });  // same time: posting order
    d.loop.post([&] { order.push_back(0); ++ran; });
    ASSERT_TRUE(wait_for([&] { return ran == 4; }));
    EXPECT_GE(main_loop::clock::now() - now, 60ms);
    EXPECT_EQ(d.loop.invoke([&] { return order; }), (std::vector<int>{0, 1, 2, 3}));
}

// The loop sleeps until its earliest deadline while other threads post timed work that grows the heap under it
// (the sanitizers see a deadline read from freed storage).
TEST(main_loop, TimedWorkPostedFromOtherThreadsWhileTheLoopSleeps) {
    loop_driver d;
    d.loop.post_at(main_loop::clock::now() + 1h, [] {});
    std::atomic<int> ran{0};
    constexpr int posters = 4, each = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < posters; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < each; ++i) d.loop.post_at(main_loop::clock::now() + 1ms, [&] { ++ran; });
        });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(wait_for([&] { return ran == posters * each; }));
}

TEST(main_loop, TimedWorkRunsInsideAWaitOnTheLoopThread) {
    loop_driver d;
    const bool ran = d.loop.invoke([&] {
        bool done = false;
        d.loop.post_at(main_loop::clock::now() + 20ms, [&] { done = true; });
        return d.loop.wait_until([&] { return done; }, 5s);
    });
    EXPECT_TRUE(ran);
}

TEST(loop_timer, OneShotRunsOnTheLoopOncePerStart) {
    loop_driver d;
    counting_handler h{d.loop};
    loop_timer timer(d.loop, 50ms, h.handler(), false);
    EXPECT_FALSE(timer.armed());
    EXPECT_FALSE(wait_for([&] { return h.calls > 0; }, quiet_window));

    timer.start();
    timer.start();  // already armed: the same deadline, one call
    ASSERT_TRUE(wait_for([&] { return h.calls == 1; }));
    EXPECT_FALSE(timer.armed());
    EXPECT_FALSE(wait_for([&] { return h.calls > 1; }, quiet_window));

    timer.start();
    ASSERT_TRUE(wait_for([&] { return h.calls == 2; }));
    EXPECT_EQ(h.off_loop, 0);
}

TEST(loop_timer, RepeatingRunsUntilStoppedAndNotAfter) {
    loop_driver d;
    counting_handler h{d.loop};
    loop_timer timer(d.loop, 20ms, h.handler(), true);
    timer.start();
    ASSERT_TRUE(wait_for([&] { return h.calls >= 3; }));
    // Stopped on the loop thread, so no call is half-way through when the count is read.
    const int at_stop = d.loop.invoke([&] {
        timer.stop();
        return h.calls.load();
    });
    EXPECT_FALSE(wait_for([&] { return h.calls > at_stop; }, quiet_window));
    timer.start();
    EXPECT_TRUE(wait_for([&] { return h.calls > at_stop; }));
}

// A connection attempt that fails at once starts its reconnection timer from inside the timer's own call.
TEST(loop_timer, StartFromInsideAOneShotCallArmsTheNextOne) {
    loop_driver d;
    std::atomic<int> calls{0};
    std::unique_ptr<loop_timer> timer;
    timer = std::make_unique<loop_timer>(d.loop, 20ms, [&] {
        if (++calls < 3) timer->start();
    }, false);
    timer->start();
    ASSERT_TRUE(wait_for([&] { return calls == 3; }));
    EXPECT_FALSE(wait_for([&] { return calls > 3; }, quiet_window));
}

TEST(loop_timer, FreedFromInsideItsOwnCall) {
    loop_driver d;
    std::atomic<int> calls{0};
    std::unique_ptr<loop_timer> timer;
    timer = std::make_unique<loop_timer>(d.loop, 20ms, [&] {
        ++calls;
        timer.reset();
    }, true);
    d.loop.invoke([&] { timer->start(); });
    ASSERT_TRUE(wait_for([&] { return calls == 1 && d.loop.invoke([&] { return timer == nullptr; }); }));
    EXPECT_FALSE(wait_for([&] { return calls > 1; }, quiet_window));
}

// The destructor on another thread waits for a call in progress: nothing the handler uses is freed under it.
TEST(loop_timer, DestroyedElsewhereWaitsForTheRunningCall) {
    loop_driver d;
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<bool> returned{false};
    auto timer = std::make_unique<loop_timer>(d.loop, 1ms, [&] {
        inside = true;
        while (!release) std::this_thread::sleep_for(1ms);
        returned = true;
    }, false);
    timer->start();
    ASSERT_TRUE(wait_for([&] { return inside.load(); }));
    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        release = true;
    });
    timer.reset();
    EXPECT_TRUE(returned);
    releaser.join();
}

TEST(loop_timer, AnEscapingErrorIsLoggedAndTheTimerGoesOn) {
    auto log = recording_log::install();
    loop_driver d;
    std::atomic<int> calls{0};
    loop_timer timer(d.loop, 20ms, [&] {
        ++calls;
        throw std::runtime_error("falha no tique");
    }, true);
    timer.start();
    ASSERT_TRUE(wait_for([&] { return calls >= 2; }));
    timer.stop();
    EXPECT_TRUE(log->wait_for("Erro no evento do temporizador: falha no tique"));
    recording_log::uninstall();
}

}  // namespace
