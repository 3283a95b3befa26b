/*
 * Checks the metrics registry against the Prometheus text format: rendering order, escaping,
 * number spelling, histogram buckets, name and bound validation, re-registration, failing
 * callbacks, exact counts under concurrency, cache-line alignment and the process's own figures.
 */
#include "common/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace dadosbrutos::metrics;

TEST(metrics_registry, RendersTheTextFormat) {
    registry r;
    // Each add returns a reference usable at once; inc takes an optional amount.
    r.add_counter("dadosbrutos_mensagens_total", "Mensagens recebidas.").inc(3);
    auto& tipos = r.add_counter_family("dadosbrutos_valores_total", "Valores por tipo.", {"tipo"});
    // Children render in the order shown, each with its label set in braces.
    tipos.add({"C1"}).inc();
    tipos.add({"H1"}).inc(2);
    r.add_gauge("dadosbrutos_conectado", "1 quando conectado ao broker.").set(-4);
    r.add_double_gauge("dadosbrutos_fator", "Uma fração.").set(0.25);
    // Buckets are cumulative: 0.001 falls under 0.005, 0.5 under 0.5 because bounds are inclusive,
    // and 7 only under +Inf, giving 1, 2, 2 and 3; the sum is 0.001 + 0.5 + 7 = 7.501.
    auto& h = r.add_histogram("dadosbrutos_gravacao_seconds", "Duração de uma gravação.", {0.005, 0.5, 2});
    h.observe(0.001);
    h.observe(0.5);
    h.observe(7);
    // The callback is read at render time; 1e21 is spelled 1e+21.
    r.add_callback_gauge("dadosbrutos_fila_itens", "Itens na fila.", [] { return 1e21; });
    // A family with no children still renders its HELP and TYPE lines.
    r.add_counter_family("dadosbrutos_sem_filhos_total", "Ainda sem filhos.", {"tipo"});

    // Metrics appear in the order they were registered.
    EXPECT_EQ(r.render(),
              "# HELP dadosbrutos_mensagens_total Mensagens recebidas.\n"
              "# TYPE dadosbrutos_mensagens_total counter\n"
              "dadosbrutos_mensagens_total 3\n"
              "# HELP dadosbrutos_valores_total Valores por tipo.\n"
              "# TYPE dadosbrutos_valores_total counter\n"
              "dadosbrutos_valores_total{tipo=\"C1\"} 1\n"
              "dadosbrutos_valores_total{tipo=\"H1\"} 2\n"
              "# HELP dadosbrutos_conectado 1 quando conectado ao broker.\n"
              "# TYPE dadosbrutos_conectado gauge\n"
              "dadosbrutos_conectado -4\n"
              "# HELP dadosbrutos_fator Uma fração.\n"
              "# TYPE dadosbrutos_fator gauge\n"
              "dadosbrutos_fator 0.25\n"
              "# HELP dadosbrutos_gravacao_seconds Duração de uma gravação.\n"
              "# TYPE dadosbrutos_gravacao_seconds histogram\n"
              "dadosbrutos_gravacao_seconds_bucket{le=\"0.005\"} 1\n"
              "dadosbrutos_gravacao_seconds_bucket{le=\"0.5\"} 2\n"
              "dadosbrutos_gravacao_seconds_bucket{le=\"2\"} 2\n"
              "dadosbrutos_gravacao_seconds_bucket{le=\"+Inf\"} 3\n"
              "dadosbrutos_gravacao_seconds_sum 7.501\n"
              "dadosbrutos_gravacao_seconds_count 3\n"
              "# HELP dadosbrutos_fila_itens Itens na fila.\n"
              "# TYPE dadosbrutos_fila_itens gauge\n"
              "dadosbrutos_fila_itens 1e+21\n"
              "# HELP dadosbrutos_sem_filhos_total Ainda sem filhos.\n"
              "# TYPE dadosbrutos_sem_filhos_total counter\n");
}

TEST(metrics_registry, LabelledHistogramPutsLeLast) {
    registry r;
    auto& f = r.add_histogram_family("dadosbrutos_lote_linhas", "Linhas por lote.", {"tipo", "tabela"}, {10, 100});
    // le comes after the family's own labels, and the _sum and _count lines carry those labels
    // without le.
    f.add({"C1", "hist_c1"}).observe(50);
    EXPECT_EQ(r.render(),
              "# HELP dadosbrutos_lote_linhas Linhas por lote.\n"
              "# TYPE dadosbrutos_lote_linhas histogram\n"
              "dadosbrutos_lote_linhas_bucket{tipo=\"C1\",tabela=\"hist_c1\",le=\"10\"} 0\n"
              "dadosbrutos_lote_linhas_bucket{tipo=\"C1\",tabela=\"hist_c1\",le=\"100\"} 1\n"
              "dadosbrutos_lote_linhas_bucket{tipo=\"C1\",tabela=\"hist_c1\",le=\"+Inf\"} 1\n"
              "dadosbrutos_lote_linhas_sum{tipo=\"C1\",tabela=\"hist_c1\"} 50\n"
              "dadosbrutos_lote_linhas_count{tipo=\"C1\",tabela=\"hist_c1\"} 1\n");
}

TEST(metrics_registry, EscapesLabelValuesAndHelp) {
    registry r;
    // HELP escapes only backslash and newline, so its quotes stay; a label value also escapes the
    // double quote, while braces, commas and equals signs pass through, so a\b"c, newline, d}{,=
    // becomes a\\b\"c\nd}{,=.
    r.add_gauge_family("x", "linha 1\nlinha \\2 \"aspas\" ficam", {"v"}).add({"a\\b\"c\nd}{,="}).set(1);
    EXPECT_EQ(r.render(),
              "# HELP x linha 1\\nlinha \\\\2 \"aspas\" ficam\n"
              "# TYPE x gauge\n"
              "x{v=\"a\\\\b\\\"c\\nd}{,=\"} 1\n");
}

TEST(metrics_registry, ValuesPrometheusCanParse) {
    struct Case {
        double value;
        const char* text;
    };
    // Integral values have no decimal point, tiny ones use exponent form with two exponent digits,
    // and infinities and NaN are spelled +Inf, -Inf and NaN.
    const Case cases[] = {
        {0.0, "0"},
        {-0.5, "-0.5"},
        {0.1, "0.1"},
        {1234567.0, "1234567"},
        {1e-9, "1e-09"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_value(out, c.value);
        EXPECT_EQ(out, c.text);
    }
}

TEST(metrics_histogram, PlacesEachValueInItsBucket) {
    struct Case {
        double value;
        std::vector<std::uint64_t> cumulative;  // le 1, le 5, le 10, +Inf
    };
    const double inf = std::numeric_limits<double>::infinity();
    // A value goes in the first bucket whose bound is at least the value: -inf lands in le 1,
    // while +inf and NaN land only in +Inf, since every comparison with NaN fails.
    const Case cases[] = {
        {-3, {1, 1, 1, 1}},
        {0, {1, 1, 1, 1}},
        {1, {1, 1, 1, 1}},  // a bound holds values equal to it
        {1.0000001, {0, 1, 1, 1}},
        {5, {0, 1, 1, 1}},
        {9.99, {0, 0, 1, 1}},
        {10, {0, 0, 1, 1}},
        {10.5, {0, 0, 0, 1}},
        {inf, {0, 0, 0, 1}},
        {-inf, {1, 1, 1, 1}},
        {std::numeric_limits<double>::quiet_NaN(), {0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        // A fresh histogram per case, so each row counts a single observation.
        histogram h({1, 5, 10});
        h.observe(c.value);
        EXPECT_EQ(h.cumulative_counts(), c.cumulative) << c.value;
        // count includes every observation, even NaN and the infinities.
        EXPECT_EQ(h.count(), 1u);
    }
}

TEST(metrics_registry, ChecksNamesAndBounds) {
    registry r;
    // Metric names may not be empty, start with a digit or hold a dash, but may hold a colon;
    // label names may not hold a colon, start with a double underscore or repeat.
    EXPECT_THROW(r.add_counter("1abc", ""), std::invalid_argument);
    EXPECT_THROW(r.add_counter("com-traco", ""), std::invalid_argument);
    EXPECT_THROW(r.add_counter("", ""), std::invalid_argument);
    EXPECT_NO_THROW(r.add_counter("ns:sub_total", ""));
    EXPECT_THROW(r.add_counter_family("a_total", "", {"tem:dois"}), std::invalid_argument);
    EXPECT_THROW(r.add_counter_family("a_total", "", {"__reservado"}), std::invalid_argument);
    EXPECT_THROW(r.add_counter_family("a_total", "", {"x", "x"}), std::invalid_argument);
    // le is reserved within histogram families.
    EXPECT_THROW(r.add_histogram_family("h", "", {"le"}, {1}), std::invalid_argument);
    // Bounds must be non-empty, strictly increasing and free of NaN.
    EXPECT_THROW(r.add_histogram("h", "", {}), std::invalid_argument);
    EXPECT_THROW(r.add_histogram("h", "", {1, 1}), std::invalid_argument);
    EXPECT_THROW(r.add_histogram("h", "", {2, 1}), std::invalid_argument);
    EXPECT_THROW(r.add_histogram("h", "", {1, std::numeric_limits<double>::quiet_NaN()}), std::invalid_argument);
    // A trailing +Inf is the implied bucket.
    EXPECT_EQ(r.add_histogram("h", "", {1, std::numeric_limits<double>::infinity()}).bounds(), std::vector<double>{1});

    auto& f = r.add_counter_family("b_total", "", {"tipo", "tabela"});
    // A child needs exactly one value per label name.
    EXPECT_THROW(f.add({"C1"}), std::invalid_argument);
    EXPECT_THROW(f.add({"C1", "t", "x"}), std::invalid_argument);
}

TEST(metrics_registry, RegisteringAgainFindsTheSameMetric) {
    registry r;
    // Registering the same name, kind, labels and bounds returns the existing object.
    auto& a = r.add_counter("dadosbrutos_x_total", "x");
    auto& b = r.add_counter("dadosbrutos_x_total", "x");
    EXPECT_EQ(&a, &b);
    auto& f = r.add_counter_family("dadosbrutos_y_total", "y", {"tipo"});
    EXPECT_EQ(&f, &r.add_counter_family("dadosbrutos_y_total", "y", {"tipo"}));
    EXPECT_EQ(&f.add({"C1"}), &f.add({"C1"}));
    EXPECT_NE(&f.add({"C1"}), &f.add({"D1"}));

    // Reusing a name with another kind, other label names or other bounds throws logic_error; a
    // callback gauge and a callback counter count as different kinds.
    EXPECT_THROW(r.add_gauge("dadosbrutos_x_total", "x"), std::logic_error);
    EXPECT_THROW(r.add_counter_family("dadosbrutos_y_total", "y", {"outro"}), std::logic_error);
    r.add_histogram("dadosbrutos_z_seconds", "z", {1, 2});
    EXPECT_THROW(r.add_histogram("dadosbrutos_z_seconds", "z", {1, 3}), std::logic_error);
    r.add_callback_gauge("dadosbrutos_g", "g", [] { return 1; });
    EXPECT_THROW(r.add_callback_counter("dadosbrutos_g", "g", [] { return 1; }), std::logic_error);

    // A callback registered again reads the new source.
    r.add_callback_gauge("dadosbrutos_g", "g", [] { return 2; });
    EXPECT_NE(r.render().find("\ndadosbrutos_g 2\n"), std::string::npos);
}

TEST(metrics_registry, FailingCallbackLeavesOnlyItsSampleOut) {
    registry r;
    r.add_callback_gauge("antes", "", [] { return 1; });
    // A callback that throws loses only its sample line at render; the metrics registered before
    // and after it still appear with their values.
    r.add_callback_gauge("falha", "", []() -> double { throw std::runtime_error("fonte fechada"); });
    r.add_callback_gauge("depois", "", [] { return 2; });
    const auto text = r.render();
    EXPECT_NE(text.find("\nantes 1\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("\nfalha "), std::string::npos) << text;
    EXPECT_NE(text.find("\ndepois 2\n"), std::string::npos) << text;
}

// Threads counting on their own counters and on one shared counter, while another thread renders: every
// increment is there at the end.
TEST(metrics_registry, ConcurrentCountsAreExact) {
    registry r;
    // 4 threads of 200000 iterations give 800000 increments on the shared counter and 200000 on
    // each thread's own.
    constexpr int threads = 4;
    constexpr int per_thread = 200000;
    auto& shared = r.add_counter("compartilhado_total", "");
    auto& each = r.add_counter_family("por_thread_total", "", {"t"});
    auto& g = r.add_gauge("saldo", "");
    auto& h = r.add_histogram("valores", "", {0.5});
    std::vector<counter*> own;
    for (int t = 0; t < threads; ++t) own.push_back(&each.add({std::to_string(t)}));

    std::atomic<bool> done{false};
    // Renders in a loop meanwhile, so reads overlap the writes for the whole run.
    std::thread scraper([&] {
        while (!done.load()) (void)r.render();
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int k = 0; k < per_thread; ++k) {
                shared.inc();
                own[static_cast<std::size_t>(t)]->inc();
                // add(2) then sub() leaves one more per iteration, which is why the gauge ends at
                // 800000.
                g.add(2);
                g.sub();
                // Alternating 0.0 and 1.0 puts half of the 800000 values at or under 0.5, so the
                // cumulative counts are 400000 and 800000 and the sum is 400000.
                h.observe(k % 2 ? 1.0 : 0.0);
            }
        });
    }
    for (auto& w : workers) w.join();
    done = true;
    scraper.join();

    EXPECT_EQ(shared.value(), static_cast<std::uint64_t>(threads) * per_thread);
    for (auto* c : own) EXPECT_EQ(c->value(), static_cast<std::uint64_t>(per_thread));
    EXPECT_EQ(g.value(), static_cast<std::int64_t>(threads) * per_thread);
    EXPECT_EQ(h.cumulative_counts(),
              (std::vector<std::uint64_t>{threads * per_thread / 2, static_cast<std::uint64_t>(threads) * per_thread}));
    // The sum can be compared exactly, since adding 1.0 and 0.0 in a double is exact at these
    // magnitudes.
    EXPECT_EQ(h.sum(), threads * per_thread / 2.0);
}

TEST(metrics_registry, HotMetricsHaveCacheLinesOfTheirOwn) {
    // Each metric is aligned to 64 bytes and a counter fills exactly one such line, so two
    // counters never share one.
    static_assert(alignof(counter) == 64 && sizeof(counter) == 64);
    static_assert(alignof(gauge) == 64 && alignof(double_gauge) == 64 && alignof(histogram) == 64);
    registry r;
    auto& f = r.add_counter_family("c_total", "", {"k"});
    // Children of a family are placed at 64-byte aligned addresses too.
    const auto a = reinterpret_cast<std::uintptr_t>(&f.add({"a"}));
    const auto b = reinterpret_cast<std::uintptr_t>(&f.add({"b"}));
    EXPECT_EQ(a % 64, 0u);
    EXPECT_EQ(b % 64, 0u);
}

TEST(metrics_process, FiguresOfThisProcess) {
    registry r;
    register_process_metrics(r);
    const std::string text = r.render();
    // value_of finds the series at a line start followed by a space and parses what follows; a
    // missing series gives NaN, which fails every comparison below.
    const auto value_of = [&](const std::string& series) {
        const auto at = text.find("\n" + series + " ");
        if (at == std::string::npos) return std::numeric_limits<double>::quiet_NaN();
        return std::stod(text.substr(at + series.size() + 2));
    };
    EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos) << text;
    EXPECT_GT(value_of("process_cpu_seconds_total"), 0.0) << text;
    EXPECT_GT(value_of("process_resident_memory_bytes"), 1024.0 * 1024) << text;
    EXPECT_GE(value_of("process_open_fds"), 3.0) << text;  // at least the standard three
    const double start = value_of("process_start_time_seconds");
    const double now = static_cast<double>(std::time(nullptr));
    EXPECT_LE(start, now + 1) << text;
    EXPECT_GT(start, now - 24 * 3600.0) << text;  // a test process is younger than a day
    // DADOSBRUTOS_VERSION is a string literal spliced into the series name; the build info series
    // has the value 1.
    EXPECT_EQ(value_of("dadosbrutos_build_info{version=\"" DADOSBRUTOS_VERSION "\"}"), 1.0) << text;
}

}  // namespace
