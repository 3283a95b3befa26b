#pragma once
// The process's main loop: the one thread on which received messages, broker answers and timer handlers run.
// Other threads post work to it, or invoke work and wait for its result. Every wait that happens on the loop
// thread goes through wait_until, which keeps running posted work meanwhile, so no hand-over can deadlock.
// Timed work (post_at) waits in the loop itself, not on a thread: once due it joins the queue behind what was
// posted before, so a stream of posted work delays it by at most that work. Its one lock is taken last: nothing
// here calls out while holding it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace dadosbrutos {

class main_loop {
public:
    using task = std::function<void()>;
    using clock = std::chrono::steady_clock;

    main_loop() = default;
    main_loop(const main_loop&) = delete;
    main_loop& operator=(const main_loop&) = delete;
    ~main_loop();  // drops work never run: its waiters see a broken promise

    // Queues work for the loop thread; callable from any thread.
    void post(task work);
    // Queues work for the loop thread once the time has come (work due at the same time keeps its order). Any
    // thread. Work still waiting when the loop ends is dropped with it.
    void post_at(clock::time_point at, task work);

    // Runs work on the loop thread and waits for its result, rethrowing its exception. On the loop thread itself
    // the work runs at once. Throws std::future_error (broken promise) when the loop is destroyed first, and
    // loop_stopped when the loop has been told to quit and nobody runs its work any more.
    template <class F>
    auto invoke(F&& work) -> std::invoke_result_t<F&>;

    // Runs posted work until quit() is called; the calling thread becomes the loop thread.
    void run();
    // Ends run() once the work being run returns, also when called before run(). Safe from any thread.
    void quit();

    // Waits until ready() is true or the bound passes; returns ready(). On the loop thread it keeps running
    // posted work while it waits. ready is evaluated on the waiting thread; call wake() after changing what it
    // reads to cut the wait short (otherwise it is polled every few milliseconds).
    bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds bound);
    // Sleeps for the given time on the calling thread, running posted work when that is the loop thread.
    void pause(std::chrono::milliseconds how_long);
    void wake();

    // Runs whatever is queued right now on the calling thread, which becomes the loop thread while it runs.
    // For tests and for loops that are driven by hand. Returns the number of tasks run.
    std::size_t run_pending();

    bool is_loop_thread() const noexcept;
    bool stopping() const;

    struct loop_stopped : std::runtime_error {
        loop_stopped() : std::runtime_error("main loop stopped") {}
    };

private:
    struct timed_task {
        clock::time_point at;
        std::uint64_t order;
        task work;
    };
    // Heap order: the earliest (then the first posted) on top.
    struct later {
        bool operator()(const timed_task& a, const timed_task& b) const noexcept {
            return a.at != b.at ? a.at > b.at : a.order > b.order;
        }
    };

    bool run_one(std::unique_lock<std::mutex>& lock);
    void queue_due();  // under mutex_: timed work that is due joins tasks_
    void wait_for_work(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<task> tasks_;
    std::vector<timed_task> timed_;  // a heap by later
    std::uint64_t timed_order_ = 0;
    std::thread::id loop_thread_{};
    bool quit_ = false;
    bool running_ = false;
};

template <class F>
auto main_loop::invoke(F&& work) -> std::invoke_result_t<F&> {
    using result_t = std::invoke_result_t<F&>;
    if (is_loop_thread()) return work();
    auto promise = std::make_shared<std::promise<result_t>>();
    auto future = promise->get_future();
    auto fn = std::make_shared<std::decay_t<F>>(std::forward<F>(work));
    post([promise, fn] {
        try {
            if constexpr (std::is_void_v<result_t>) {
                (*fn)();
                promise->set_value();
            } else {
                promise->set_value((*fn)());
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    // Bounded polls so that a loop told to quit does not leave this caller waiting forever.
    while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        std::lock_guard lock(mutex_);
        if (quit_ && !running_) throw loop_stopped();
    }
    return future.get();
}

}  // namespace dadosbrutos
