#include "common/main_loop.h"

#include <algorithm>

namespace dadosbrutos {

namespace {
constexpr auto poll_slice = std::chrono::milliseconds(5);
}

main_loop::~main_loop() {
    std::deque<task> dropped;
    std::vector<timed_task> dropped_timed;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(tasks_);
        dropped_timed.swap(timed_);
    }
    // Destroying the tasks breaks their promises; invokers see std::future_error.
}

void main_loop::post(task work) {
    // Notified under the lock: once the task has run, its owner may destroy the loop, so the poster must not
    // touch the loop after unlocking.
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(work));
    cv_.notify_all();
}

void main_loop::post_at(clock::time_point at, task work) {
    std::lock_guard lock(mutex_);
    timed_.push_back({at, timed_order_++, std::move(work)});
    std::push_heap(timed_.begin(), timed_.end(), later{});
    cv_.notify_all();  // the loop may sleep until a later deadline
}

void main_loop::queue_due() {
    if (timed_.empty()) return;
    const auto now = clock::now();
    while (!timed_.empty() && timed_.front().at <= now) {
        std::pop_heap(timed_.begin(), timed_.end(), later{});
        tasks_.push_back(std::move(timed_.back().work));
        timed_.pop_back();
    }
}

void main_loop::wait_for_work(std::unique_lock<std::mutex>& lock) {
    // One wait, no predicate: timed work posted meanwhile may come due before the deadline waited for, so the
    // caller looks again after every wake.
    if (quit_ || !tasks_.empty()) return;
    if (timed_.empty()) {
        cv_.wait(lock);
    } else {
        // A copy: the wait reads the deadline again after waking, and a post_at meanwhile may move the heap.
        const clock::time_point deadline = timed_.front().at;
        cv_.wait_until(lock, deadline);
    }
}

bool main_loop::run_one(std::unique_lock<std::mutex>& lock) {
    queue_due();
    if (tasks_.empty()) return false;
    task work = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    work();  // tasks trap their own errors; an escaping one ends the loop's caller, as any bug should
    lock.lock();
    return true;
}

void main_loop::run() {
    std::unique_lock lock(mutex_);
    loop_thread_ = std::this_thread::get_id();
    running_ = true;
    // A quit() that came before run() still counts: the thread that asked for it may be gone already.
    try {
        while (!quit_) {
            if (!run_one(lock)) wait_for_work(lock);
        }
    } catch (...) {
        // A task let an exception escape: the loop is over, and invokers must learn it instead of waiting.
        if (!lock.owns_lock()) lock.lock();
        quit_ = true;
        running_ = false;
        throw;
    }
    running_ = false;
}

void main_loop::quit() {
    std::lock_guard lock(mutex_);  // as in post: run() may return and the loop die as soon as this unlocks
    quit_ = true;
    cv_.notify_all();
}

bool main_loop::stopping() const {
    std::lock_guard lock(mutex_);
    return quit_;
}

void main_loop::wake() { cv_.notify_all(); }

bool main_loop::is_loop_thread() const noexcept {
    std::lock_guard lock(mutex_);
    return loop_thread_ == std::this_thread::get_id();
}

bool main_loop::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const bool on_loop = is_loop_thread();
    std::unique_lock lock(mutex_);
    for (;;) {
        lock.unlock();
        if (ready()) return true;
        lock.lock();
        if (on_loop && run_one(lock)) continue;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        cv_.wait_until(lock, std::min(deadline, now + poll_slice));
    }
    lock.unlock();
    return ready();
}

void main_loop::pause(std::chrono::milliseconds how_long) {
    wait_until([] { return false; }, how_long);
}

std::size_t main_loop::run_pending() {
    std::unique_lock lock(mutex_);
    const auto previous = loop_thread_;
    loop_thread_ = std::this_thread::get_id();
    queue_due();
    std::size_t count = tasks_.size();
    std::size_t ran = 0;
    while (ran < count && run_one(lock)) ++ran;
    loop_thread_ = previous;
    return ran;
}

}  // namespace dadosbrutos
