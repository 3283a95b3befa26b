// Messages per second through the full nine-handler chain on one core, with the persistence thread taking the
// values. The H1 hardware handler at the head is built against the PostgreSQL fixture (it seeds its tracker from
// the database); the persistence thread's database is a closed port: its writes fail and it keeps the rows, so
// what is measured is the chain, the summaries and the enqueues, not PostgreSQL.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "domain/collector_metrics.h"
#include "handlers/handler_chain.h"
#include "handlers/uMQTTReqHandler.h"
#include "persistence/uThPersDadosBrutos.h"
#include "platform/mqtt_session.h"
#include "platform/regex.h"
#include "service/machine_registry.h"
#include "support/null_session.h"
#include "support/servers.h"

// Allocations made by the thread that offers the messages (the persistence thread's own are not counted).
namespace {
thread_local std::uint64_t allocations_here = 0;
}
// Out of line, so that g++ does not pair the inlined free() with a library new at call sites.
[[gnu::noinline]] void* operator new(std::size_t n) {
    ++allocations_here;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace dadosbrutos;

using dadosbrutos::testing::null_session;

struct message {
    std::string topic;
    std::string payload;
};

constexpr int sensor_count = 120;

std::string sensor_id(int i) {
    std::string id = "M0000";
    for (int k = 4; i > 0; --k, i /= 10) id[static_cast<std::size_t>(k)] = static_cast<char>('0' + i % 10);
    return id;
}

// A plant's mix: state and counters dominate, DADOSPLUS tags next, DADOS/D1 of the enabled sensors, a few alarms
// and messages, the odd switch.
std::vector<message> plant_mix(std::size_t n) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> sensor(0, sensor_count - 1);
    std::uniform_int_distribution<int> pct(0, 99);
    std::uniform_int_distribution<int> value(0, 99999);
    std::vector<message> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string base = "/IoT/" + sensor_id(sensor(rng)) + "/";
        const int p = pct(rng);
        const std::string v = std::to_string(value(rng));
        // Machines change state now and then: about one H1 value in 50 is a stop.
        if (p < 20) out.push_back({base + "H1", value(rng) % 50 == 0 ? "0" : "1"});
        else if (p < 35) out.push_back({base + "C1", v});
        else if (p < 45) out.push_back({base + "HORIMETRO", v + ".5"});
        else if (p < 75) out.push_back({base + "DADOSPLUS", std::to_string(value(rng) % 40) + "|" + v});
        else if (p < 90) out.push_back({base + "DADOS", std::to_string(value(rng) % 40) + "|" + v});
        else if (p < 95) out.push_back({base + "D1", v});
        else if (p < 97) out.push_back({base + "ALARME", "  Falha no eixo " + v + "\r\n"});
        else if (p < 98) out.push_back({base + "ALARME", "NORMAL"});
        else if (p < 99) out.push_back({base + "MENSAGEM", "Troca de ferramenta " + v});
        else out.push_back({base + "PERSISTIRDADOSBRUTOS", "1"});
    }
    return out;
}

platform::pg_params fixture_params() {
    auto& db = testing::pg_server::shared();
    db.reset_database();
    platform::pg_params p;
    p.host = db.host();
    p.port = db.port();
    p.user = testing::pg_server::user;
    p.password = testing::pg_server::password;
    p.database = testing::pg_server::database;
    return p;
}

struct bench_setup {
    null_session session;
    testing::temp_dir base;
    platform::pg_connection conn{fixture_params()};
    std::unique_ptr<TThPersDadosBrutos> thread;
    std::shared_ptr<IMQTTReqHandler> head;

    bench_setup() {
        platform::pg_params p;
        p.host = "127.0.0.1";
        p.port = testing::free_tcp_port();  // nobody listens: writes fail and rows stay queued
        p.user = "bench";
        p.database = "bench";
        p.connect_timeout_s = 1;
        TThPersDadosBrutos::options opts;
        opts.max_retained_rows = 2'000'000;
        opts.stop_flush_bound = std::chrono::milliseconds(0);
        thread = std::make_unique<TThPersDadosBrutos>(p, session, opts);
        for (int i = 0; i < sensor_count; ++i) thread->habilitarPersDadosPara(sensor_id(i), TThPersDadosBrutos::no_end);
        head = build_handler_chain(&conn, thread.get(), session, base.path());
    }
    ~bench_setup() {
        head.reset();
        thread->Terminate();
        thread->WaitFor();
    }
};

// With counting on, every message is counted as the package counts it on arrival, and the chain and the thread
// count their outcomes; off, none of it runs. With machines, the machine registry takes every message too, as the
// package's does.
void run_messages(benchmark::State& state, const std::vector<message>& messages, bool counting = true,
                  bool machines = true) {
    collector_metrics::set_counting(counting);
    auto& metrics = collector();
    bench_setup setup;
    machine_registry registry;
    std::size_t i = 0;
    std::int64_t claimed = 0;
    const std::uint64_t allocations_before = allocations_here;
    for (auto _ : state) {
        const message& m = messages[i];
        if (counting) {
            const message_kind kind = metrics.on_message(m.topic);
            if (machines) registry.on_message(m.topic, kind);
        }
        claimed += setup.head->handle(m.topic, m.payload);
        if (++i == messages.size()) i = 0;
    }
    benchmark::DoNotOptimize(claimed);
    const double n = static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    // CPU time of the offering thread: what one core does, whatever else runs on the machine.
    state.counters["msg/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    state.counters["allocs/msg"] = static_cast<double>(allocations_here - allocations_before) / n;
}

// 0: nothing counted; 1: the metrics; 2: the metrics and the machine registry (what the package does).
void BM_ChainPlantMix(benchmark::State& state) {
    static const std::vector<message> messages = plant_mix(1 << 16);
    const bool counting = state.range(0) != 0;
    const bool machines = state.range(0) == 2;
    state.SetLabel(machines ? "metrics and machines" : counting ? "metrics on" : "metrics off");
    run_messages(state, messages, counting, machines);
}
// Each in turn, twice, so that a drifting machine shows in the figures.
BENCHMARK(BM_ChainPlantMix)->ArgName("metrics")->Arg(0)->Arg(1)->Arg(2)->Arg(0)->Arg(1)->Arg(2)->MinTime(2.0);

// One kind at a time: the deeper the claiming link, the more expressions the message meets.
void BM_ChainOneKind(benchmark::State& state, std::string kind, std::string payload) {
    std::vector<message> messages;
    for (int i = 0; i < sensor_count; ++i) messages.push_back({"/IoT/" + sensor_id(i) + "/" + kind, payload});
    state.SetLabel(kind);
    run_messages(state, messages);
}
BENCHMARK_CAPTURE(BM_ChainOneKind, dados, std::string("DADOS"), std::string("12|300"));
BENCHMARK_CAPTURE(BM_ChainOneKind, dadosplus, std::string("DADOSPLUS"), std::string("12|300"));
BENCHMARK_CAPTURE(BM_ChainOneKind, h1, std::string("H1"), std::string("1"));
BENCHMARK_CAPTURE(BM_ChainOneKind, c1, std::string("C1"), std::string("42"));
BENCHMARK_CAPTURE(BM_ChainOneKind, horimetro, std::string("HORIMETRO"), std::string("1234.5"));
BENCHMARK_CAPTURE(BM_ChainOneKind, alarme, std::string("ALARME"), std::string(" Falha no eixo\r\n"));
BENCHMARK_CAPTURE(BM_ChainOneKind, alarme_normal, std::string("ALARME"), std::string("normal"));
BENCHMARK_CAPTURE(BM_ChainOneKind, unclaimed, std::string("ISALIVE"), std::string(""));

// The machine registry's part of a message alone: the topic's id, the look-up, two stores. Machines are known
// (the first pass adds them); the plant has 120 or 100,000 of them.
void BM_MachineRegistryMessage(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<std::string> topics;
    for (std::size_t k = 0; k < n; ++k) topics.push_back("/IoT/M" + std::to_string(1'000'000 + k).substr(1) + "/C1");
    std::shuffle(topics.begin(), topics.end(), std::mt19937(7));
    machine_registry registry;
    for (const auto& t : topics) registry.on_message(t, message_kind::c1);
    std::size_t i = 0;
    const std::uint64_t allocations_before = allocations_here;
    for (auto _ : state) {
        registry.on_message(topics[i], message_kind::c1);
        if (++i == n) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs/msg"] =
        static_cast<double>(allocations_here - allocations_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MachineRegistryMessage)->ArgName("machines")->Arg(120)->Arg(100'000);

// One second's tick over the whole registry: every machine heard in that second (all rows change), or none.
void BM_MachineRegistryTick(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const bool busy = state.range(1) != 0;
    std::vector<std::string> topics;
    for (std::size_t k = 0; k < n; ++k) topics.push_back("/IoT/M" + std::to_string(1'000'000 + k).substr(1) + "/C1");
    const auto start = std::chrono::steady_clock::now();
    const auto wall = std::chrono::system_clock::now();
    machine_registry registry(machine_registry::default_max_machines, start, wall);
    for (const auto& t : topics) registry.on_message(t, message_kind::c1);
    std::uint32_t second = 1;
    for (auto _ : state) {
        state.PauseTiming();
        if (busy)
            for (const auto& t : topics) registry.on_message(t, message_kind::c1);
        registry.board().take_changes(n);  // what a page would take meanwhile
        ++second;
        state.ResumeTiming();
        registry.tick_at(start + std::chrono::seconds(second), wall + std::chrono::seconds(second), {});
    }
    state.SetLabel(busy ? "every machine heard" : "all quiet");
}
BENCHMARK(BM_MachineRegistryTick)
    ->ArgNames({"machines", "busy"})
    ->Args({1'000, 1})
    ->Args({100'000, 1})
    ->Args({100'000, 0})
    ->Unit(benchmark::kMicrosecond);

// The cost of one topic expression, for scale.
void BM_TopicRegex(benchmark::State& state) {
    const platform::regex suffix = CompileTopicRegex("/DADOS$");
    const platform::regex prefixed = CompileTopicRegex(std::string(TopicPrefixRegex) + "(ALARME|MENSAGEM)$");
    const std::string topic = "/IoT/M0012/DADOSPLUS";
    for (auto _ : state) {
        benchmark::DoNotOptimize(suffix.search(topic));
        benchmark::DoNotOptimize(prefixed.search(topic));
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_TopicRegex);

}  // namespace

BENCHMARK_MAIN();
