/*
 * Runs a one-shot or repeating handler by posting it to the main loop at now plus the interval.
 * Posted work holds the state through a shared_ptr, so the state outlives the timer. Every start,
 * stop and destruction bumps a generation number, and posted calls from an older generation return
 * without running. A repeating timer arms again only after its handler returns, so each interval
 * counts from the end of the previous tick. The destructor waits for a handler running on another
 * thread.
 */
#include "common/loop_timer.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "common/main_loop.h"
#include "common/uRegisterLog.h"

namespace dadosbrutos {

struct loop_timer::state {
    state(main_loop& l, std::chrono::milliseconds i, handler h, bool r)
        : loop(l), on_tick(std::move(h)), repeating(r), interval(i) {}

    main_loop& loop;
    const handler on_tick;
    const bool repeating;

    // Guarded by mutex.
    mutable std::mutex mutex;
    std::condition_variable idle;  // the handler returned
    std::chrono::milliseconds interval;
    unsigned long long generation = 0;  // bumped by every start, stop and the end: older posted work is void
    bool armed = false;
    bool closed = false;
    std::thread::id calling{};  // the thread inside the handler right now, if any
};

loop_timer::loop_timer(main_loop& loop, std::chrono::milliseconds interval, handler on_tick, bool repeating)
    : state_(std::make_shared<state>(loop, interval, std::move(on_tick), repeating)) {}

loop_timer::~loop_timer() {
    std::unique_lock lock(state_->mutex);
    state_->closed = true;
    state_->armed = false;
    ++state_->generation;
    // Freed from inside its own handler: the call ends once the handler returns, touching only the shared state.
    const auto me = std::this_thread::get_id();
    // Waiting on its own thread would deadlock, so a handler that destroys its timer only marks it
    // closed; fire then finishes on the shared state its shared_ptr keeps alive.
    state_->idle.wait(lock, [&] { return state_->calling == std::thread::id{} || state_->calling == me; });
}

void loop_timer::start() {
    std::lock_guard lock(state_->mutex);
    if (state_->armed || state_->closed) return;
    state_->armed = true;
    arm(state_, ++state_->generation);
}

void loop_timer::stop() {
    std::lock_guard lock(state_->mutex);
    if (!state_->armed) return;
    state_->armed = false;
    ++state_->generation;
}

void loop_timer::set_interval(std::chrono::milliseconds interval) {
    std::lock_guard lock(state_->mutex);
    state_->interval = interval;
}

std::chrono::milliseconds loop_timer::interval() const {
    std::lock_guard lock(state_->mutex);
    return state_->interval;
}

bool loop_timer::armed() const {
    std::lock_guard lock(state_->mutex);
    return state_->armed;
}

// Caller holds the state's lock.
void loop_timer::arm(const std::shared_ptr<state>& st, unsigned long long generation) {
    // The interval is read here, so set_interval takes effect at the next arming; a negative
    // interval is clamped to zero, making the call due at once.
    const auto due = main_loop::clock::now() + std::max(st->interval, std::chrono::milliseconds(0));
    st->loop.post_at(due, [st, generation] { fire(st, generation); });
}

void loop_timer::fire(const std::shared_ptr<state>& st, unsigned long long generation) {
    {
        std::lock_guard lock(st->mutex);
        if (st->generation != generation || !st->armed) return;  // stopped, started again or ended meanwhile
        // A one-shot timer disarms before its handler runs, so a start inside the handler arms it
        // again.
        if (!st->repeating) st->armed = false;
        st->calling = std::this_thread::get_id();
    }
    try {
        st->on_tick();
    } catch (const std::exception& e) {
        TRegisterLog::Log("loop_timer", std::string("[loop_timer] Erro no evento do temporizador: ") + e.what(), true);
    } catch (...) {
        TRegisterLog::Log("loop_timer", "[loop_timer] Erro desconhecido no evento do temporizador", true);
    }
    std::lock_guard lock(st->mutex);
    st->calling = {};
    st->idle.notify_all();
    // Checked again after the handler: a stop followed by a start inside it changed the generation
    // and already armed a new chain, so this call must not arm a second one.
    if (st->repeating && st->armed && st->generation == generation) arm(st, generation);
}

}  // namespace dadosbrutos
