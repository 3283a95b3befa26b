#pragma once
// A small metrics registry rendered in the Prometheus text exposition format (0.0.4).
//
// Metrics are registered once, at set-up, and handed out by reference; a labelled metric is a family whose
// children (one per fixed set of label values) are also made at set-up. Counting is then a relaxed atomic add on
// a cache line of its own: no lock, no lookup, no allocation. render() runs on the scraper's thread; it takes the
// registry's locks only against registration, never against counting.
//
// Registering a name again returns what is already there (a package made twice in one process finds its
// counters); the same name with another kind, other labels or other bucket bounds throws std::logic_error. A bad
// name or bound throws std::invalid_argument.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace dadosbrutos::metrics {

class alignas(64) counter {
public:
    void inc(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

class alignas(64) gauge {
public:
    void set(std::int64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
    void add(std::int64_t d = 1) noexcept { value_.fetch_add(d, std::memory_order_relaxed); }
    void sub(std::int64_t d = 1) noexcept { value_.fetch_sub(d, std::memory_order_relaxed); }
    std::int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> value_{0};
};

class alignas(64) double_gauge {
public:
    void set(double v) noexcept { value_.store(v, std::memory_order_relaxed); }
    void add(double d) noexcept { value_.fetch_add(d, std::memory_order_relaxed); }
    double value() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<double> value_{0.0};
};

// Observations counted in fixed buckets. A value lands in the first bucket whose upper bound is >= the value,
// else (also NaN) in +Inf only; the rendered buckets are cumulative and _count equals the +Inf bucket.
class alignas(64) histogram {
public:
    explicit histogram(std::vector<double> bounds);  // strictly increasing, finite, checked by the registry

    void observe(double v) noexcept;

    const std::vector<double>& bounds() const noexcept { return bounds_; }
    // One cumulative count per bound, then +Inf.
    std::vector<std::uint64_t> cumulative_counts() const;
    std::uint64_t count() const noexcept;
    double sum() const noexcept { return sum_.load(std::memory_order_relaxed); }

private:
    std::vector<double> bounds_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // bounds_.size() + 1, not cumulative
    std::atomic<double> sum_{0.0};
};

// A value computed when the registry is rendered (queue lengths, spool bytes, process figures). The function runs
// on the scraper's thread, so it must be safe there and quick; it must not register metrics. An exception it
// throws leaves its sample out of that render.
class callback_value {
public:
    explicit callback_value(std::function<double()> fn) : fn_(std::move(fn)) {}
    double value() const { return fn_(); }

private:
    template <class>
    friend class family;  // replaces fn_ under the family's lock, which render() also holds
    std::function<double()> fn_;
};

enum class metric_kind { counter, gauge, histogram };

namespace detail {

class family_base {
public:
    family_base(std::string name, std::string help, metric_kind kind, std::vector<std::string> label_names)
        : name_(std::move(name)), help_(std::move(help)), kind_(kind), label_names_(std::move(label_names)) {}
    virtual ~family_base() = default;
    family_base(const family_base&) = delete;
    family_base& operator=(const family_base&) = delete;

    const std::string& name() const noexcept { return name_; }
    metric_kind kind() const noexcept { return kind_; }
    const std::vector<std::string>& label_names() const noexcept { return label_names_; }
    void render(std::string& out) const;

protected:
    // `a="x",b="y"`: one child's labels, values escaped. Throws std::invalid_argument on a wrong count.
    std::string label_text(std::initializer_list<std::string_view> values) const;
    virtual void render_samples(std::string& out) const = 0;

    mutable std::mutex mutex_;  // guards the children list against registration; never taken by counting

private:
    const std::string name_;
    const std::string help_;
    const metric_kind kind_;
    const std::vector<std::string> label_names_;
};

}  // namespace detail

// The children of one labelled metric. add() is for set-up: it looks the label values up (or makes the child)
// and the caller keeps the reference for the hot path.
template <class M>
class family final : public detail::family_base {
public:
    family(std::string name, std::string help, metric_kind kind, std::vector<std::string> label_names,
           std::vector<double> bounds)
        : family_base(std::move(name), std::move(help), kind, std::move(label_names)), bounds_(std::move(bounds)) {}

    // One value per label name, in the registration's order. A callback child given again gets the new function
    // (the object it reads was replaced); any other child given again is returned as it is.
    template <class... Args>
    M& add(std::initializer_list<std::string_view> label_values, Args&&... args);

    const std::vector<double>& bounds() const noexcept { return bounds_; }

private:
    struct child {
        template <class... Args>
        explicit child(std::string l, Args&&... args) : labels(std::move(l)), metric(std::forward<Args>(args)...) {}
        std::string labels;
        M metric;
    };

    void render_samples(std::string& out) const override;

    const std::vector<double> bounds_;  // histograms only
    std::deque<child> children_;        // a deque: children never move once handed out
};

class registry {
public:
    registry() = default;
    registry(const registry&) = delete;
    registry& operator=(const registry&) = delete;

    counter& add_counter(std::string_view name, std::string_view help);
    gauge& add_gauge(std::string_view name, std::string_view help);
    double_gauge& add_double_gauge(std::string_view name, std::string_view help);
    histogram& add_histogram(std::string_view name, std::string_view help, std::vector<double> bounds);
    // Value computed at render time, exposed as a counter (it must never go down) or as a gauge. Registering the
    // name again replaces the function.
    void add_callback_counter(std::string_view name, std::string_view help, std::function<double()> fn);
    void add_callback_gauge(std::string_view name, std::string_view help, std::function<double()> fn);

    family<counter>& add_counter_family(std::string_view name, std::string_view help,
                                        std::initializer_list<std::string_view> label_names);
    family<gauge>& add_gauge_family(std::string_view name, std::string_view help,
                                    std::initializer_list<std::string_view> label_names);
    family<double_gauge>& add_double_gauge_family(std::string_view name, std::string_view help,
                                                  std::initializer_list<std::string_view> label_names);
    family<histogram>& add_histogram_family(std::string_view name, std::string_view help,
                                            std::initializer_list<std::string_view> label_names,
                                            std::vector<double> bounds);
    family<callback_value>& add_callback_gauge_family(std::string_view name, std::string_view help,
                                                      std::initializer_list<std::string_view> label_names);

    // The whole registry in the text format, families in registration order.
    std::string render() const;
    void render(std::string& out) const;

private:
    template <class M>
    family<M>& get_or_add(std::string_view name, std::string_view help, metric_kind kind,
                          std::initializer_list<std::string_view> label_names, std::vector<double> bounds = {});

    mutable std::mutex mutex_;  // guards families_
    std::vector<std::unique_ptr<detail::family_base>> families_;
};

extern template class family<counter>;
extern template class family<gauge>;
extern template class family<double_gauge>;
extern template class family<histogram>;
extern template class family<callback_value>;

// The process-wide registry. It is never destroyed, so a counter stays valid for threads still running at exit.
registry& default_registry();

// process_cpu_seconds_total, process_resident_memory_bytes, process_open_fds, process_start_time_seconds and
// dadosbrutos_build_info{version="..."} 1.
void register_process_metrics(registry& r);

// The text format's number: shortest round-trip decimal, "+Inf", "-Inf" or "NaN".
void append_value(std::string& out, double v);

template <class M>
template <class... Args>
M& family<M>::add(std::initializer_list<std::string_view> label_values, Args&&... args) {
    std::string labels = label_text(label_values);
    std::lock_guard lock(mutex_);
    for (auto& c : children_) {
        if (c.labels != labels) continue;
        if constexpr (std::is_same_v<M, callback_value>) {
            std::function<double()> fn(std::forward<Args>(args)...);
            c.metric.fn_.swap(fn);
        }
        return c.metric;
    }
    if constexpr (std::is_same_v<M, histogram>) {
        static_assert(sizeof...(Args) == 0, "a histogram family gives its children its bounds");
        return children_.emplace_back(std::move(labels), bounds_).metric;
    } else {
        return children_.emplace_back(std::move(labels), std::forward<Args>(args)...).metric;
    }
}

}  // namespace dadosbrutos::metrics
