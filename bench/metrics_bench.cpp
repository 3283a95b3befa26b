// The cost of counting on the message path: one counter increment, alone and with other threads counting on
// counters of their own (no false sharing) or on the same one (the cache line travels); one histogram
// observation; and a render of a registry of the size the service keeps, as a scrape pays it.

#include <benchmark/benchmark.h>

#include <string>

#include "common/metrics.h"
#include "domain/collector_metrics.h"

namespace {

using namespace dadosbrutos::metrics;

registry& bench_registry() {
    static registry r;
    return r;
}

void BM_CounterIncrement(benchmark::State& state) {
    auto& c = bench_registry().add_counter("bench_um_total", "");
    for (auto _ : state) {
        c.inc();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CounterIncrement);

// Each thread on its own child of one family.
void BM_CounterIncrementOwnPerThread(benchmark::State& state) {
    auto& f = bench_registry().add_counter_family("bench_proprio_total", "", {"t"});
    auto& c = f.add({std::to_string(state.thread_index())});
    for (auto _ : state) {
        c.inc();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CounterIncrementOwnPerThread)->Threads(1)->Threads(2);

void BM_CounterIncrementShared(benchmark::State& state) {
    auto& c = bench_registry().add_counter("bench_compartilhado_total", "");
    for (auto _ : state) {
        c.inc();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CounterIncrementShared)->Threads(1)->Threads(2);

void BM_HistogramObserve(benchmark::State& state) {
    auto& h = bench_registry().add_histogram("bench_seconds", "",
                                             {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10});
    double v = 0.0001;
    for (auto _ : state) {
        h.observe(v);
        v = v < 20 ? v * 1.7 : 0.0001;
    }
}
BENCHMARK(BM_HistogramObserve);

// About what the service exposes: a few dozen counters by kind, some gauges, a few histograms.
void BM_Render(benchmark::State& state) {
    registry r;
    register_process_metrics(r);
    for (const char* name : {"a_total", "b_total", "c_total", "d_total", "e_total", "f_total"}) {
        auto& f = r.add_counter_family(name, "Uma família de contadores.", {"tipo"});
        for (const char* k : {"DADOS", "DADOSPLUS", "H1", "C1", "D1", "HORIMETRO"}) f.add({k}).inc(12345);
    }
    for (const char* name : {"g1", "g2", "g3", "g4"}) r.add_gauge(name, "Um gauge.").set(42);
    for (const char* name : {"h1_seconds", "h2_seconds", "h3_seconds"})
        r.add_histogram(name, "Um histograma.", {0.001, 0.01, 0.1, 1, 10}).observe(0.05);
    std::string out;
    for (auto _ : state) {
        out.clear();
        r.render(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_Render);

// What the package adds to every received message: its kind from the topic, the count, the arrival stamp.
void BM_OnMessage(benchmark::State& state) {
    auto& c = dadosbrutos::collector();
    const std::string topics[] = {"/IoT/M0012/H1", "/IoT/M0012/DADOSPLUS", "/IoT/M0012/C1", "/IoT/M0012/ALARME"};
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(c.on_message(topics[i]));
        i = (i + 1) & 3;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnMessage);

}  // namespace

BENCHMARK_MAIN();
