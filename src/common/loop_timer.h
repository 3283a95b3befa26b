#pragma once
// loop_timer: a timer whose handler runs on the main loop, once per start (one-shot) or every interval until
// stopped. It has no thread: each start posts timed work to the loop (main_loop::post_at), and work that a later
// stop or start made stale does nothing when it comes due. A tick therefore needs a turning loop, like every
// other piece of work handed to it.
//
// start, stop and set_interval are safe from any thread. A one-shot timer stops itself as each call starts, so a
// start made while its handler runs (a connection attempt that fails at once) arms the next call. A repeating
// timer waits a full interval after each call returns. Once stop (or the destructor) returns, no handler call
// starts; the destructor also waits for a call running on another thread, and may be called from inside the
// handler. An exception that escapes the handler is logged and the timer goes on as if the handler had returned.
//
// Lock order: the timer's own lock, then the loop's (start posts while holding it); the handler runs with neither.

#include <chrono>
#include <functional>
#include <memory>

namespace dadosbrutos {

class main_loop;

class loop_timer {
public:
    using handler = std::function<void()>;

    // Created stopped.
    loop_timer(main_loop& loop, std::chrono::milliseconds interval, handler on_tick, bool repeating);
    ~loop_timer();
    loop_timer(const loop_timer&) = delete;
    loop_timer& operator=(const loop_timer&) = delete;

    // Arms the timer: the handler runs one interval from now. A timer already armed keeps its deadline.
    void start();
    // Disarms it; a call already running finishes.
    void stop();
    // Applies from the next start (or, repeating, from the next interval).
    void set_interval(std::chrono::milliseconds interval);
    std::chrono::milliseconds interval() const;
    bool armed() const;

private:
    struct state;
    static void arm(const std::shared_ptr<state>& st, unsigned long long generation);
    static void fire(const std::shared_ptr<state>& st, unsigned long long generation);

    std::shared_ptr<state> state_;  // shared with the work posted to the loop, which may outlive the timer
};

}  // namespace dadosbrutos
