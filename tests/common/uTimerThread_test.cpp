#include "common/uTimerThread.h"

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

using dadosbrutos::main_loop;
using dadosbrutos::TTimerThread;
using dadosbrutos::testing::loop_driver;
using dadosbrutos::testing::recording_log;
using dadosbrutos::testing::wait_for;
using namespace std::chrono_literals;

// Counts handler calls and checks that each runs on the loop thread.
struct counting_handler : dadosbrutos::testing::loop_call_counter {
    TTimerThread::TNotifyEvent event() {
        return [this](TTimerThread&) { count(); };
    }
};

// Bounded look for something that must not happen: a few intervals of a 50 ms timer.
constexpr auto quiet_window = 250ms;

TEST(TTimerThread, PausedOneShotRunsOnlyAfterRestartThenOncePerRestart) {
    loop_driver d;
    counting_handler h{d.loop};
    auto timer = std::make_unique<TTimerThread>(d.loop, true, 50, h.event(), true);
    EXPECT_TRUE(timer->IsPaused());
    EXPECT_FALSE(wait_for([&] { return h.calls > 0; }, quiet_window));

    timer->RestartThread();
    ASSERT_TRUE(wait_for([&] { return h.calls == 1; }));
    EXPECT_TRUE(timer->IsPaused());  // paused itself: no further call without a restart
    EXPECT_FALSE(wait_for([&] { return h.calls > 1; }, quiet_window));

    timer->RestartThread();
    ASSERT_TRUE(wait_for([&] { return h.calls == 2; }));
    EXPECT_TRUE(wait_for([&] { return timer->IsPaused(); }));
    EXPECT_EQ(h.off_loop, 0);
}

TEST(TTimerThread, RestartTwiceWhilePausedRunsOnce) {
    loop_driver d;
    counting_handler h{d.loop};
    auto timer = std::make_unique<TTimerThread>(d.loop, true, 50, h.event(), true);
    timer->RestartThread();
    timer->RestartThread();
    EXPECT_FALSE(timer->IsPaused());
    ASSERT_TRUE(wait_for([&] { return h.calls == 1; }));
    EXPECT_FALSE(wait_for([&] { return h.calls > 1; }, quiet_window));
    EXPECT_TRUE(timer->IsPaused());
}

TEST(TTimerThread, PauseStopsCallsUntilRestart) {
    loop_driver d;
    counting_handler h{d.loop};
    auto timer = std::make_unique<TTimerThread>(d.loop, false, 20, h.event(), false);
    ASSERT_TRUE(wait_for([&] { return h.calls >= 2; }));  // periodic

    // Paused on the loop thread, so no call is half-way through when the count is read.
    const int at_pause = d.loop.invoke([&] {
        timer->PauseThread();
        return h.calls.load();
    });
    EXPECT_TRUE(timer->IsPaused());
    EXPECT_FALSE(wait_for([&] { return h.calls > at_pause; }, quiet_window));

    timer->RestartThread();
    EXPECT_FALSE(timer->IsPaused());
    ASSERT_TRUE(wait_for([&] { return h.calls >= at_pause + 2; }));
}

// A restart made while a one-shot handler runs (a connection attempt that fails at once) arms the next call.
TEST(TTimerThread, RestartDuringOneShotHandlerIsKept) {
    loop_driver d;
    std::atomic<int> calls{0};
    auto timer = std::make_unique<TTimerThread>(
        d.loop, true, 30,
        [&](TTimerThread& sender) {
            sender.PauseThread();
            if (++calls < 3) sender.RestartThread();
        },
        true);
    timer->RestartThread();
    ASSERT_TRUE(wait_for([&] { return calls == 3; }));
    EXPECT_TRUE(wait_for([&] { return timer->IsPaused(); }));
    EXPECT_FALSE(wait_for([&] { return calls > 3; }, quiet_window));
}

TEST(TTimerThread, NewIntervalAppliesFromTheNextWait) {
    loop_driver d;
    counting_handler h{d.loop};
    auto timer = std::make_unique<TTimerThread>(d.loop, true, 3'600'000, h.event(), true);
    timer->SetTimeMilliSeconds(20);
    EXPECT_EQ(timer->TimeMilliSeconds(), 20);
    timer->RestartThread();
    EXPECT_TRUE(wait_for([&] { return h.calls == 1; }));  // an hour's interval would never get here
}

TEST(TTimerThread, FinishWhilePausedEndsWithoutCalling) {
    loop_driver d;
    counting_handler h{d.loop};
    auto timer = std::make_unique<TTimerThread>(d.loop, true, 3'600'000, h.event(), true);
    timer->FinishThreadExecution();
    timer->FinishThreadExecution();  // a second call does nothing
    timer.reset();
    EXPECT_EQ(h.calls, 0);
}

TEST(TTimerThread, DestroyedWhileWaitingEndsWithoutCalling) {
    main_loop loop;  // nobody runs it: a call would hang the test
    counting_handler g{loop};
    for (int n = 0; n < 20; ++n) {
        TTimerThread timer(loop, false, 3'600'000, g.event(), false);
        EXPECT_FALSE(timer.IsPaused());
    }
    EXPECT_EQ(g.calls, 0);
}

// The loop thread frees a periodic timer that may be blocked handing it a call: the join keeps running the
// loop's work, and no call reaches the handler once termination was asked.
TEST(TTimerThread, DestroyOnLoopThreadNeverDeadlocks) {
    loop_driver d;
    for (int n = 0; n < 20; ++n) {
        counting_handler h{d.loop};
        auto timer = std::make_unique<TTimerThread>(d.loop, false, 1, h.event(), false);
        const bool ok = d.loop.invoke([&] {
            if (!d.loop.wait_until([&] { return h.calls >= 3; }, 10s)) return false;
            const int before = h.calls;
            timer.reset();
            return h.calls == before;
        });
        EXPECT_TRUE(ok) << n;
    }
}

TEST(TTimerThread, FreedInsideItsOwnHandler) {
    loop_driver d;
    std::atomic<int> calls{0};
    std::unique_ptr<TTimerThread> timer;
    std::atomic<bool> freed{false};
    timer = std::make_unique<TTimerThread>(
        d.loop, true, 10,
        [&](TTimerThread&) {
            ++calls;
            timer.reset();  // the owner lets go while its handler runs
            freed = true;
        },
        false);
    timer->RestartThread();  // only once timer is set
    ASSERT_TRUE(wait_for([&] { return freed.load(); }));
    EXPECT_FALSE(wait_for([&] { return calls > 1; }, quiet_window));
}

// Our choice: a handler's exception is logged and the timer lives on.
TEST(TTimerThread, HandlerExceptionIsLoggedAndTimerGoesOn) {
    auto mirror = std::make_shared<recording_log>();
    dadosbrutos::TRegisterLog::SetProperties(mirror, {}, "DadosBrutos", 30);
    {
        loop_driver d;
        std::atomic<int> calls{0};
        auto timer = std::make_unique<TTimerThread>(
            d.loop, false, 20,
            [&](TTimerThread&) {
                if (++calls == 1) throw std::runtime_error("sem broker");
            },
            false);
        EXPECT_TRUE(wait_for([&] { return calls >= 3; }));
    }
    dadosbrutos::TRegisterLog::SetProperties(nullptr, {}, "", 0);
    const auto lines = mirror->records();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].text.ends_with("  [TTimerThread] [TTimerThread] Erro no evento do temporizador: sem broker"))
        << lines[0].text;
    EXPECT_EQ(lines[0].color, dadosbrutos::clDanger);
}

TEST(TTimerThread, RandomIntervalWithinBounds) {
    struct Case {
        int first, second;  // constructor arguments
        int lo, hi;         // the interval lies in [lo, hi)
    };
    const Case cases[] = {
        {1000, 3000, 1000, 3000}, {3000, 1000, 1000, 3000}, {5000, 5000, 5000, 5001}, {60000, 60001, 60000, 60001}};
    main_loop loop;  // intervals of a second or more: nothing is handed to it before the timer ends
    for (const auto& c : cases) {
        for (int n = 0; n < 10; ++n) {
            TTimerThread timer(loop, c.first, c.second, [](TTimerThread&) {}, true);
            EXPECT_GE(timer.TimeMilliSeconds(), c.lo) << c.first << ".." << c.second;
            EXPECT_LT(timer.TimeMilliSeconds(), c.hi) << c.first << ".." << c.second;
            EXPECT_FALSE(timer.IsPaused());
        }
    }
}

}  // namespace
