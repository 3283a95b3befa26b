/*
 * Keeps metric families, checks names, labels and bucket bounds when they are registered, and
 * writes every family out as text for a scrape. The registry holds its families in registration
 * order, and each family holds its children in a deque. Counting touches only a child's atomics.
 * Rendering takes the registry lock, then each family's lock in turn, and writes the HELP and TYPE
 * lines followed by one or more sample lines per child. A callback child runs its function during
 * the render, and one that throws simply has no line. The process figures read getrusage, /proc
 * and the clocks, and any read that fails throws so that its sample is left out.
 */
#include "common/metrics.h"

#include "common/immortal.h"

#include <time.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace dadosbrutos::metrics {

namespace {

// The first character must be a letter, an underscore or, for metric names only, a colon, and
// digits may come after it: "a1" passes, "1a" and "" fail.
bool valid_name(std::string_view name, bool colon_allowed) {
    if (name.empty()) return false;
    for (std::size_t k = 0; k < name.size(); ++k) {
        const char c = name[k];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon_allowed && c == ':');
        if (!letter && !(k > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

// Backslash and newline are escaped everywhere, but a double quote only when quote is set (label
// values). HELP text keeps its quotes as they are.
void append_escaped(std::string& out, std::string_view text, bool quote) {
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '"':
                if (quote) out += "\\\"";
                else out += c;
                break;
            default: out += c;
        }
    }
}

void append_uint(std::string& out, std::uint64_t v) {
    // 24 bytes holds the 20 digits of the largest uint64, so to_chars cannot run out of room here.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_int(std::string& out, std::int64_t v) {
    // The most negative int64 takes 20 characters with its sign, so 24 is enough.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// name + "{" + labels + "} " (no braces without labels).
void append_series(std::string& out, std::string_view name, std::string_view suffix, std::string_view labels) {
    // The suffix (_bucket, _sum, _count) comes before the braces, which are left out when there
    // are no labels.
    out.append(name).append(suffix);
    if (!labels.empty()) out.append("{").append(labels).append("}");
    out.push_back(' ');
}

std::string_view kind_text(metric_kind k) {
    switch (k) {
        case metric_kind::counter: return "counter";
        case metric_kind::gauge: return "gauge";
        case metric_kind::histogram: return "histogram";
    }
    // Reached only for a value outside the three enumerators.
    return "untyped";
}

std::vector<double> checked_bounds(std::string_view name, std::vector<double> bounds) {
    // A trailing +Inf is implied; callers copying a bound list from elsewhere may still give it.
    if (!bounds.empty() && bounds.back() == std::numeric_limits<double>::infinity()) bounds.pop_back();
    if (bounds.empty()) throw std::invalid_argument("histogram " + std::string(name) + " without bucket bounds");
    for (std::size_t k = 0; k < bounds.size(); ++k) {
        // The !(a < b) form rejects equal bounds, and isfinite rejects NaN and -Inf, so the list
        // is strictly increasing as observe's lower_bound needs.
        if (!std::isfinite(bounds[k]) || (k > 0 && !(bounds[k - 1] < bounds[k])))
            throw std::invalid_argument("histogram " + std::string(name) +
                                        ": bucket bounds must be finite and strictly increasing");
    }
    return bounds;
}

// A process figure that cannot be read leaves its sample out of the render.
[[noreturn]] void unreadable() { throw std::runtime_error("process figure unreadable"); }

// Reads a small /proc file whole; "" when it cannot.
std::string read_proc(const char* path) {
    std::ifstream in(path, std::ios::binary);
    // If the file cannot be opened, the stream is failed and the iterators are equal at once, so
    // the result is empty and the callers' parses throw.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double cpu_seconds() {
    rusage ru{};
    // The result is user time plus system time for the whole process, with microseconds turned
    // into fractions of a second.
    if (::getrusage(RUSAGE_SELF, &ru) != 0) unreadable();
    const auto tv = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return tv(ru.ru_utime) + tv(ru.ru_stime);
}

double resident_bytes() {
    // statm: size resident shared ... in pages.
    const std::string statm = read_proc("/proc/self/statm");
    // The resident count is the second field. from_chars stops at the space after it, so "1200 300
    // ..." gives 300 pages, or 1228800 bytes with 4096-byte pages.
    const auto space = statm.find(' ');
    if (space == std::string::npos) unreadable();
    std::uint64_t pages = 0;
    const char* first = statm.data() + space + 1;
    if (std::from_chars(first, statm.data() + statm.size(), pages).ec != std::errc{}) unreadable();
    return static_cast<double>(pages) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double open_fds() {
    std::error_code ec;
    double n = 0;
    // Each entry is a descriptor. An error while iterating ends the loop with ec set instead of
    // throwing.
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
    if (ec) unreadable();
    return n - 1;  // the listing's own descriptor
}

// Seconds since the epoch when the process started: its start in clock ticks after boot, plus the boot time. The
// boot time comes from the clocks, not /proc/stat, which a sandboxed service (ProcSubset=pid) cannot read.
double start_time_seconds() {
    const std::string stat = read_proc("/proc/self/stat");
    // The last ')' ends the command name, so ") " inside the name cannot shift the fields.
    const auto paren = stat.rfind(')');  // the command name may hold blanks and parentheses
    if (paren == std::string::npos) unreadable();
    // After ") " come the fields from the 3rd on; the start time is the 22nd.
    std::size_t at = paren + 2;
    // Starting at field 3, each pass skips past one blank, so 19 passes leave at at the start of
    // field 22.
    for (int field = 3; field < 22 && at < stat.size(); ++field) {
        at = stat.find(' ', at);
        if (at == std::string::npos) unreadable();
        ++at;
    }
    std::uint64_t ticks = 0;
    if (std::from_chars(stat.data() + at, stat.data() + stat.size(), ticks).ec != std::errc{}) unreadable();
    timespec real{}, boot{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    const auto seconds = [](const timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; };
    // Real time minus time since boot gives the boot instant in epoch seconds.
    const double booted = seconds(real) - seconds(boot);
    // ticks 12345 with 100 ticks per second is 123.45 s after boot.
    return booted + static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

void append_value(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
    } else if (std::isinf(v)) {
        out += v > 0 ? "+Inf" : "-Inf";
    } else {
        // 32 bytes is enough for the shortest round-trip form of any double, exponent and sign
        // included.
        char buf[32];
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, r.ptr);
    }
}

// ---------------------------------------------------------------------------------------------------- histogram

histogram::histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {}

void histogram::observe(double v) noexcept {
    // lower_bound finds the first bound >= v. With bounds {1, 5}, 5 goes to index 1, 6 goes to
    // index 2 (+Inf), and NaN is sent straight to the +Inf slot.
    const auto it = std::isnan(v) ? bounds_.end() : std::lower_bound(bounds_.begin(), bounds_.end(), v);
    buckets_[static_cast<std::size_t>(it - bounds_.begin())].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(v, std::memory_order_relaxed);
}

std::vector<std::uint64_t> histogram::cumulative_counts() const {
    std::vector<std::uint64_t> out(bounds_.size() + 1);
    std::uint64_t running = 0;
    // Raw buckets {2, 0, 1} give {2, 2, 3}. The loads are relaxed and separate, so a concurrent
    // observe may show up in later buckets only.
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = running += buckets_[k].load(std::memory_order_relaxed);
    return out;
}

std::uint64_t histogram::count() const noexcept {
    std::uint64_t n = 0;
    // Sums the raw buckets directly, so it needs no cumulative vector.
    for (std::size_t k = 0; k <= bounds_.size(); ++k) n += buckets_[k].load(std::memory_order_relaxed);
    return n;
}

// ------------------------------------------------------------------------------------------------------ families

namespace detail {

std::string family_base::label_text(std::initializer_list<std::string_view> values) const {
    // Checked before any lock is taken. Names come from the registration and values come in the
    // same order, so the same values always give the same text.
    if (values.size() != label_names_.size())
        throw std::invalid_argument("metric " + name_ + ": " + std::to_string(label_names_.size()) +
                                    " label values expected");
    std::string text;
    std::size_t k = 0;
    for (const auto v : values) {
        if (k) text.push_back(',');
        text.append(label_names_[k++]).append("=\"");
        append_escaped(text, v, true);
        text.push_back('"');
    }
    return text;
}

void family_base::render(std::string& out) const {
    // name_, help_ and kind_ are const, so the header needs no lock. A family with no children
    // still prints its HELP and TYPE lines.
    out.append("# HELP ").append(name_).push_back(' ');
    append_escaped(out, help_, false);
    out.append("\n# TYPE ").append(name_).push_back(' ');
    out.append(kind_text(kind_)).push_back('\n');
    // Held across all samples, so an add on another thread cannot append to children_ while it is
    // being walked, or swap a callback's function mid-call.
    std::lock_guard lock(mutex_);
    render_samples(out);
}

}  // namespace detail

namespace {

void render_one(std::string& out, std::string_view name, std::string_view labels, const counter& m) {
    append_series(out, name, {}, labels);
    append_uint(out, m.value());
    out.push_back('\n');
}

void render_one(std::string& out, std::string_view name, std::string_view labels, const gauge& m) {
    append_series(out, name, {}, labels);
    append_int(out, m.value());
    out.push_back('\n');
}

void render_one(std::string& out, std::string_view name, std::string_view labels, const double_gauge& m) {
    append_series(out, name, {}, labels);
    append_value(out, m.value());
    out.push_back('\n');
}

void render_one(std::string& out, std::string_view name, std::string_view labels, const callback_value& m) {
    double v;
    try {
        // Catches everything, so a failing process figure (unreadable) or any callback error costs
        // only this one line.
        v = m.value();
    } catch (...) {
        return;  // no figure this time; the scrape still serves the others
    }
    append_series(out, name, {}, labels);
    append_value(out, v);
    out.push_back('\n');
}

void render_one(std::string& out, std::string_view name, std::string_view labels, const histogram& m) {
    const auto counts = m.cumulative_counts();
    const auto& bounds = m.bounds();
    std::string le;
    // counts has one more entry than bounds, and the last gets le="+Inf". Labels route="a" with
    // bounds {0.5} give x_bucket{route="a",le="0.5"} and x_bucket{route="a",le="+Inf"}.
    for (std::size_t k = 0; k < counts.size(); ++k) {
        le.assign(labels);
        if (!le.empty()) le.push_back(',');
        le.append("le=\"");
        // The bound is written in the same number form as values, so 0.5 prints as "0.5".
        if (k < bounds.size()) append_value(le, bounds[k]);
        else le.append("+Inf");
        le.push_back('"');
        append_series(out, name, "_bucket", le);
        append_uint(out, counts[k]);
        out.push_back('\n');
    }
    append_series(out, name, "_sum", labels);
    append_value(out, m.sum());
    out.push_back('\n');
    append_series(out, name, "_count", labels);
    append_uint(out, counts.back());  // the +Inf bucket, so the two always agree
    out.push_back('\n');
}

}  // namespace

// Defined here rather than in the header, so the explicit instantiations below must cover every M
// the registry uses, matching the extern declarations.
template <class M>
void family<M>::render_samples(std::string& out) const {
    for (const auto& c : children_) render_one(out, name(), c.labels, c.metric);
}

template class family<counter>;
template class family<gauge>;
template class family<double_gauge>;
template class family<histogram>;
template class family<callback_value>;

// ------------------------------------------------------------------------------------------------------ registry

template <class M>
family<M>& registry::get_or_add(std::string_view name, std::string_view help, metric_kind kind,
                                std::initializer_list<std::string_view> label_names, std::vector<double> bounds) {
    // All validation happens before the registry lock, so a bad call throws without touching
    // families_.
    if (!valid_name(name, true)) throw std::invalid_argument("invalid metric name: " + std::string(name));
    std::vector<std::string> labels;
    labels.reserve(label_names.size());
    for (const auto l : label_names) {
        // Names starting with "__" are refused, and so is "le" on histograms, because the render
        // adds le itself.
        if (!valid_name(l, false) || l.starts_with("__") || (kind == metric_kind::histogram && l == "le"))
            throw std::invalid_argument("metric " + std::string(name) + ": invalid label name " + std::string(l));
        if (std::find(labels.begin(), labels.end(), l) != labels.end())
            throw std::invalid_argument("metric " + std::string(name) + ": label " + std::string(l) + " repeated");
        labels.emplace_back(l);
    }
    // Other kinds keep the default empty bounds, which is what a repeat registration of them
    // compares against.
    if (kind == metric_kind::histogram) bounds = checked_bounds(name, std::move(bounds));

    std::lock_guard lock(mutex_);
    for (const auto& f : families_) {
        if (f->name() != name) continue;
        // The cast checks the C++ type as well as the kind. A plain counter and a callback counter
        // under the same name share metric_kind::counter but still throw.
        auto* same = dynamic_cast<family<M>*>(f.get());
        if (!same || f->kind() != kind || f->label_names() != labels || same->bounds() != bounds)
            throw std::logic_error("metric " + std::string(name) + " registered twice with different shapes");
        // A repeat with the same shape keeps the first help text, and the new one is ignored.
        return *same;
    }
    auto made = std::make_unique<family<M>>(std::string(name), std::string(help), kind, std::move(labels),
                                            std::move(bounds));
    // The unique_ptr keeps the family at a fixed address, so the returned reference survives later
    // push_backs.
    auto& ref = *made;
    families_.push_back(std::move(made));
    return ref;
}

counter& registry::add_counter(std::string_view name, std::string_view help) {
    // The empty label list makes the family's one unlabelled child. A repeat call finds and
    // returns that same child.
    return get_or_add<counter>(name, help, metric_kind::counter, {}).add({});
}

gauge& registry::add_gauge(std::string_view name, std::string_view help) {
    return get_or_add<gauge>(name, help, metric_kind::gauge, {}).add({});
}

double_gauge& registry::add_double_gauge(std::string_view name, std::string_view help) {
    return get_or_add<double_gauge>(name, help, metric_kind::gauge, {}).add({});
}

histogram& registry::add_histogram(std::string_view name, std::string_view help, std::vector<double> bounds) {
    return get_or_add<histogram>(name, help, metric_kind::histogram, {}, std::move(bounds)).add({});
}

void registry::add_callback_counter(std::string_view name, std::string_view help, std::function<double()> fn) {
    // Through family::add, a second registration under this name swaps in the new function instead
    // of adding a line.
    get_or_add<callback_value>(name, help, metric_kind::counter, {}).add({}, std::move(fn));
}

void registry::add_callback_gauge(std::string_view name, std::string_view help, std::function<double()> fn) {
    get_or_add<callback_value>(name, help, metric_kind::gauge, {}).add({}, std::move(fn));
}

family<counter>& registry::add_counter_family(std::string_view name, std::string_view help,
                                              std::initializer_list<std::string_view> label_names) {
    return get_or_add<counter>(name, help, metric_kind::counter, label_names);
}

family<gauge>& registry::add_gauge_family(std::string_view name, std::string_view help,
                                          std::initializer_list<std::string_view> label_names) {
    return get_or_add<gauge>(name, help, metric_kind::gauge, label_names);
}

family<double_gauge>& registry::add_double_gauge_family(std::string_view name, std::string_view help,
                                                        std::initializer_list<std::string_view> label_names) {
    return get_or_add<double_gauge>(name, help, metric_kind::gauge, label_names);
}

family<histogram>& registry::add_histogram_family(std::string_view name, std::string_view help,
                                                  std::initializer_list<std::string_view> label_names,
                                                  std::vector<double> bounds) {
    return get_or_add<histogram>(name, help, metric_kind::histogram, label_names, std::move(bounds));
}

family<callback_value>& registry::add_callback_gauge_family(std::string_view name, std::string_view help,
                                                            std::initializer_list<std::string_view> label_names) {
    return get_or_add<callback_value>(name, help, metric_kind::gauge, label_names);
}

void registry::render(std::string& out) const {
    std::lock_guard lock(mutex_);
    // The registry lock is held while each family takes its own lock, so the order is always
    // registry, then family.
    for (const auto& f : families_) f->render(out);
}

std::string registry::render() const {
    std::string out;
    // Reserves room up front to cut down on regrowth for a typical scrape.
    out.reserve(4096);
    render(out);
    return out;
}

registry& default_registry() {
    return immortal_instance<registry>();
}

void register_process_metrics(registry& r) {
    r.add_callback_counter("process_cpu_seconds_total", "Tempo de CPU do processo (usuário e sistema), em segundos.",
                           cpu_seconds);
    r.add_callback_gauge("process_resident_memory_bytes", "Memória residente do processo, em bytes.",
                         resident_bytes);
    r.add_callback_gauge("process_open_fds", "Descritores de arquivo abertos pelo processo.", open_fds);
    // Read once: it cannot change, and a scrape need not parse /proc for it.
    std::optional<double> started;
    try {
        // A failure here is remembered as an empty optional. Every later render then throws from
        // the callback and leaves this one sample out.
        started = start_time_seconds();
    } catch (const std::exception&) {
    }
    r.add_callback_gauge("process_start_time_seconds", "Início do processo, em segundos desde 1970-01-01 UTC.",
                         [started] {
                             if (!started) unreadable();
                             return *started;
                         });
    // A gauge family with a single child whose version label is set once, with the constant value
    // 1.
    r.add_gauge_family("dadosbrutos_build_info", "Versão do serviço em execução (sempre 1).", {"version"})
        .add({DADOSBRUTOS_VERSION})
        .set(1);
}

}  // namespace dadosbrutos::metrics
