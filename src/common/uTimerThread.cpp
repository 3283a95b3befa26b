#include "common/uTimerThread.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>

#include "common/uRegisterLog.h"

namespace dadosbrutos {

struct TTimerThread::shared_state {
    shared_state(main_loop& loop, int time_ms, TNotifyEvent event, bool one_execution, TTimerThread* sender)
        : FLoop(loop), FTimeMilliSec(time_ms), FEvent(std::move(event)), FOneExecution(one_execution),
          FSender(sender) {}

    // Raises the tick event (automatic reset: the waiter consumes it). Caller holds FMutex.
    void Signal() {
        FSignalled = true;
        FTickEvent.notify_all();
    }

    main_loop& FLoop;
    std::atomic<int> FTimeMilliSec;
    const TNotifyEvent FEvent;
    const bool FOneExecution;
    std::atomic<bool> FPausedThread{false};

    // Guarded by FMutex.
    std::mutex FMutex;
    std::condition_variable FTickEvent;
    bool FSignalled = false;
    bool FTerminated = false;
    bool FFinished = false;           // the thread has left its loop
    bool FJoinOnLoop = false;         // a join on the loop thread waits: wake the loop when finished
    std::thread::id FHandlerThread{};  // the thread inside the handler right now, if any
    TTimerThread* FSender;            // cleared when the owner goes
};

TTimerThread::TTimerThread(main_loop& pLoop, bool pPaused, int pTimeMilliSec, TNotifyEvent pEvent,
                           bool pOneExecution)
    : FState(std::make_shared<shared_state>(pLoop, pTimeMilliSec, std::move(pEvent), pOneExecution, this)) {
    FState->FPausedThread = pPaused;  // before the thread runs: a paused timer never fires on its own
    Start();
}

namespace {
int draw_interval(int a, int b) {
    const int lo = std::min(a, b);
    const int hi = std::max(a, b);
    if (lo == hi) return lo;
    std::seed_seq seed{static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()),
                       static_cast<std::uint64_t>(std::random_device{}())};
    std::mt19937 gen(seed);
    return std::uniform_int_distribution<int>(lo, hi - 1)(gen);
}
}  // namespace

TTimerThread::TTimerThread(main_loop& pLoop, int pTimeMilliSecMin, int pTimeMilliSecMax, TNotifyEvent pEvent,
                           bool pOneExecution)
    : FState(std::make_shared<shared_state>(pLoop, draw_interval(pTimeMilliSecMin, pTimeMilliSecMax),
                                            std::move(pEvent), pOneExecution, this)) {
    Start();
}

TTimerThread::~TTimerThread() {
    FinishThreadExecution();
    {
        std::lock_guard lock(FState->FMutex);
        FState->FSender = nullptr;
    }
    // Still joinable only when freed from inside its own handler: the thread ends by itself once the handler
    // returns, keeping the shared state alive until then.
    if (FThread.joinable()) FThread.detach();
}

void TTimerThread::Start() {
    FThread = std::thread([st = FState] { Execute(st); });
    pthread_setname_np(FThread.native_handle(), "TTimerThread");
}

void TTimerThread::PauseThread() {
    std::lock_guard lock(FState->FMutex);
    if (FState->FPausedThread) return;
    FState->FPausedThread = true;
    FState->Signal();
}

void TTimerThread::RestartThread() {
    std::lock_guard lock(FState->FMutex);
    if (!FState->FPausedThread) return;
    FState->FPausedThread = false;
    FState->Signal();
}

void TTimerThread::FinishThreadExecution() {
    auto& st = *FState;
    {
        std::lock_guard lock(st.FMutex);
        st.FTerminated = true;
        st.Signal();
        // Inside our own handler the thread is waiting for us: it ends as soon as the handler returns.
        if (st.FHandlerThread == std::this_thread::get_id()) return;
    }
    if (!FThread.joinable()) return;
    if (st.FLoop.is_loop_thread()) {
        {
            std::lock_guard lock(st.FMutex);
            st.FJoinOnLoop = true;
        }
        // The thread may be blocked handing a tick to this very loop: keep running posted work while waiting.
        const auto finished = [&st] {
            std::lock_guard lock(st.FMutex);
            return st.FFinished;
        };
        while (!st.FLoop.wait_until(finished, std::chrono::seconds(1))) {
        }
    }
    FThread.join();
}

int TTimerThread::TimeMilliSeconds() const noexcept { return FState->FTimeMilliSec.load(); }

void TTimerThread::SetTimeMilliSeconds(int pTimeMilliSec) noexcept { FState->FTimeMilliSec.store(pTimeMilliSec); }

bool TTimerThread::IsPaused() const noexcept { return FState->FPausedThread.load(); }

void TTimerThread::Execute(const std::shared_ptr<shared_state>& st) {
    std::unique_lock lock(st->FMutex);
    while (!st->FTerminated) {
        if (st->FPausedThread) {
            st->FTickEvent.wait(lock, [&] { return st->FSignalled; });
            st->FSignalled = false;
            continue;
        }
        const auto interval = std::chrono::milliseconds(std::max(0, st->FTimeMilliSec.load()));
        if (st->FTickEvent.wait_for(lock, interval, [&] { return st->FSignalled; })) {
            st->FSignalled = false;  // pause, restart or finish: look again, then wait a full interval
            continue;
        }
        if (st->FTerminated || st->FPausedThread) continue;
        lock.unlock();
        RunHandler(st);
        lock.lock();
    }
    st->FFinished = true;
    // Only a join that waits on the loop needs the nudge; a thread left running by a timer freed inside its
    // own handler does not touch the loop any more.
    if (st->FJoinOnLoop) st->FLoop.wake();
}

void TTimerThread::RunHandler(const std::shared_ptr<shared_state>& st) {
    try {
        st->FLoop.invoke([st] {
            TTimerThread* sender = nullptr;
            {
                std::lock_guard lock(st->FMutex);
                // A finish or a pause may have come while this call waited in the loop's queue.
                if (st->FTerminated || st->FSender == nullptr || st->FPausedThread) return;
                // One-shot: paused from the start of the call, so a RestartThread made while the handler runs
                // (a connection attempt that fails at once) arms the next call instead of being lost.
                if (st->FOneExecution) st->FPausedThread = true;
                sender = st->FSender;
                st->FHandlerThread = std::this_thread::get_id();
            }
            struct leave_handler {
                shared_state& s;
                ~leave_handler() {
                    std::lock_guard lock(s.FMutex);
                    s.FHandlerThread = {};
                }
            } leave{*st};
            st->FEvent(*sender);
        });
    } catch (const main_loop::loop_stopped&) {
        // Nobody runs the loop any more (shutting down): the tick is dropped.
    } catch (const std::exception& e) {
        TRegisterLog::Log("TTimerThread", std::string("[TTimerThread] Erro no evento do temporizador: ") + e.what(),
                          true);
    } catch (...) {
        TRegisterLog::Log("TTimerThread", "[TTimerThread] Erro desconhecido no evento do temporizador", true);
    }
}

}  // namespace dadosbrutos
