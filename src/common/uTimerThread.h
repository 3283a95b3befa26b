#pragma once
// TTimerThread: a worker thread that waits out an interval and then runs its handler on the main loop, once per
// restart (one-shot) or repeatedly, and that can be paused, restarted and finished from any thread.
//
// Owns one std::thread (named "TTimerThread"). The handler runs on the loop thread through main_loop::invoke;
// the timer thread waits until it has returned. The owner holds the timer in a std::unique_ptr and ends it with
// FinishThreadExecution or by destroying it; both join the thread, and on the loop thread the join keeps
// running posted work, so a timer blocked in its hand-over cannot deadlock. Once termination is requested the
// handler is not called again.
//
// An exception that escapes the handler is logged (marked dangerous) and the timer goes on as if the handler
// had returned: a reconnection timer that died on one failure would leave the service unconnected for good.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "common/main_loop.h"

namespace dadosbrutos {

class TTimerThread {
public:
    using TNotifyEvent = std::function<void(TTimerThread& Sender)>;

    // Interval pTimeMilliSec; created paused when pPaused (nothing runs until RestartThread).
    TTimerThread(main_loop& pLoop, bool pPaused, int pTimeMilliSec, TNotifyEvent pEvent, bool pOneExecution);
    // Never paused; the interval is drawn once, from the smaller bound (included) to the larger (excluded);
    // equal bounds give that value.
    TTimerThread(main_loop& pLoop, int pTimeMilliSecMin, int pTimeMilliSecMax, TNotifyEvent pEvent,
                 bool pOneExecution);
    ~TTimerThread();  // FinishThreadExecution

    TTimerThread(const TTimerThread&) = delete;
    TTimerThread& operator=(const TTimerThread&) = delete;

    // Safe from any thread. A pause ends the current wait; once it returns no handler call starts until
    // RestartThread (a call already running finishes). A one-shot timer pauses itself as each call starts.
    void PauseThread();
    // Ends a pause: the handler runs one full interval later. On a running timer it changes nothing.
    void RestartThread();
    // Requests termination and waits for the thread to end. Called from inside the timer's own handler it
    // only requests (the thread ends once the handler returns). Calling it again does nothing.
    void FinishThreadExecution();

    // A new interval applies from the next wait on.
    int TimeMilliSeconds() const noexcept;
    void SetTimeMilliSeconds(int pTimeMilliSec) noexcept;
    bool IsPaused() const noexcept;

private:
    struct shared_state;
    static void Execute(const std::shared_ptr<shared_state>& st);
    static void RunHandler(const std::shared_ptr<shared_state>& st);
    void Start();

    std::shared_ptr<shared_state> FState;  // shared with the thread, which may outlive a timer freed by its handler
    std::thread FThread;                   // last: starts once everything above is set
};

}  // namespace dadosbrutos
