// Figures of the persistence thread against the real PostgreSQL fixture: history drains (rows/s), last-values
// drains (changed values/s), each beside the server alone running the same statement, and the enqueue cost seen
// by a handler while drains run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "persistence/raw_statements.h"
#include "persistence/uThPersDadosBrutos.h"
#include "platform/pg_connection.h"
#include "support/null_session.h"
#include "support/servers.h"

namespace {

namespace db = dadosbrutos;
using db::testing::pg_server;
using Th = db::TThPersDadosBrutos;
using steady = std::chrono::steady_clock;

using db::testing::null_session;

db::platform::pg_params params() {
    auto& pg = pg_server::shared();
    db::platform::pg_params p;
    p.host = pg.host();
    p.port = pg.port();
    p.user = pg_server::user;
    p.password = pg_server::password;
    p.database = pg_server::database;
    return p;
}

struct fixture {
    fixture() {
        pg_server::shared().reset_database();
        th = std::make_unique<Th>(params(), session);
        th->habilitarPersDadosPara("S1234", Th::no_end);
    }
    null_session session;
    std::unique_ptr<Th> th;

    void wait_drained() const {
        while (th->pendingCount() != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
};

fixture& shared() {
    static fixture f;
    return f;
}

// Holds h1 locked from another session, so that the thread waits inside a pass while a batch is queued; the
// batch then goes out in one drain once the lock is released.
class hold_thread {
public:
    explicit hold_thread(Th& th) : conn_(params()) {
        conn_.execute("begin; lock table h1 in access exclusive mode");
        th.CDH1_HorimetroEnqueue("S1234", "0", db::TTipoDadosBrutos::h1);
        while (pg_server::shared().scalar("select count(*) from pg_locks where not granted") == "0")
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void release() { conn_.execute("rollback"); }

private:
    db::platform::pg_connection conn_;
};

// One C1 or DADOS drain of range(0) rows, timed from the release of the thread to the last row written. The
// window also holds the end of the one-row h1 write that held the thread (about half a millisecond here); compare
// with BM_ServerCopy of the same size, measured in the same run.
void history_drain(benchmark::State& state, bool dados) {
    auto& f = shared();
    const auto n = static_cast<int>(state.range(0));
    std::vector<std::string> values;
    for (int i = 0; i < n; ++i) values.push_back(std::to_string(1'000'000 + i));
    for (auto _ : state) {
        pg_server::shared().exec("truncate c1, dados, h1");
        hold_thread hold(*f.th);
        for (const auto& v : values) {
            if (dados)
                f.th->dadosEnqueue("S1234", "12", v);
            else
                f.th->CDH1_HorimetroEnqueue("S1234", v, db::TTipoDadosBrutos::c1);
        }
        const auto start = steady::now();
        hold.release();
        f.wait_drained();
        state.SetIterationTime(std::chrono::duration<double>(steady::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_HistoryDrainC1(benchmark::State& state) { history_drain(state, false); }
void BM_HistoryDrainDados(benchmark::State& state) { history_drain(state, true); }
BENCHMARK(BM_HistoryDrainC1)->Arg(1'000)->Arg(50'000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryDrainDados)->Arg(1'000)->Arg(50'000)->UseManualTime()->Unit(benchmark::kMillisecond);

// range(0) sensor and tag pairs: 200 tags per sensor.
struct last_value_keys {
    explicit last_value_keys(int n) {
        for (int i = 0; i < n; ++i) {
            std::string sensor = "S";
            sensor += std::to_string(1000 + i / 200);
            sensors.push_back(std::move(sensor));
            tags.push_back(std::to_string(i % 200));
        }
    }
    std::vector<std::string> sensors, tags;
};

// range(0) DADOSPLUS values that all differ from the last ones, in one drain: one set-based upsert. Compare with
// BM_ServerUpsertSet of the same size.
void BM_LastValuesDrain(benchmark::State& state) {
    auto& f = shared();
    const auto n = static_cast<int>(state.range(0));
    const last_value_keys keys(n);
    int round = 0;
    for (auto _ : state) {
        const std::string value = std::to_string(++round);
        hold_thread hold(*f.th);
        for (int i = 0; i < n; ++i) f.th->dadosPlusEnqueue(keys.sensors[i], keys.tags[i], value);
        const auto start = steady::now();
        hold.release();
        f.wait_drained();
        state.SetIterationTime(std::chrono::duration<double>(steady::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_LastValuesDrain)->Arg(1'000)->Arg(20'000)->UseManualTime()->Unit(benchmark::kMillisecond);

// The server alone, for comparison on the same machine and load: COPY of the history row shape, and the
// last-values statements.
void BM_ServerCopy(benchmark::State& state) {
    shared();
    db::platform::pg_connection conn(params());
    const auto n = static_cast<int>(state.range(0));
    std::string data;
    for (int i = 0; i < n; ++i) data += "2024-01-31 14:05:09\tS1234\t" + std::to_string(1'000'000 + i) + "\n";
    for (auto _ : state) {
        state.PauseTiming();
        conn.execute("truncate c1");
        state.ResumeTiming();
        conn.copy_in("c1", "data, sensor, valor", data);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ServerCopy)->Arg(1'000)->Arg(50'000)->UseRealTime()->Unit(benchmark::kMillisecond);

std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The set-based last-values statement alone, its arrays prepared beforehand: the keys and sizes of
// BM_LastValuesDrain.
void BM_ServerUpsertSet(benchmark::State& state) {
    shared();
    db::platform::pg_connection conn(params());
    const auto n = static_cast<int>(state.range(0));
    const last_value_keys keys(n);
    db::raw_statements::last_values_batch batch;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string value = "s";  // by appending: g++ 12 warns falsely (-Wrestrict) on "s" + std::string
        value += std::to_string(++round);
        const std::int64_t stamp = now_us();
        batch.clear();
        for (int i = 0; i < n; ++i) batch.add(keys.sensors[i], keys.tags[i], value, stamp);
        const auto p = batch.params();
        state.ResumeTiming();
        conn.execute(db::raw_statements::last_values_upsert, p);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ServerUpsertSet)->Arg(1'000)->Arg(20'000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The single-value statement, 1,000 of them pipelined in one transaction: what the set-based one replaces.
void BM_ServerUpsertBatch(benchmark::State& state) {
    shared();
    db::platform::pg_connection conn(params());
    std::vector<db::platform::pg_connection::statement> batch(1'000);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        const std::string stamp = db::raw_statements::utc_timestamp(now_us());
        for (std::size_t i = 0; i < batch.size(); ++i)
            batch[i].sql =
                db::raw_statements::upsert_last_value("B1", std::to_string(i), std::to_string(round), stamp);
        state.ResumeTiming();
        conn.execute_batch(batch);
    }
    state.SetItemsProcessed(state.iterations() * 1'000);
}
BENCHMARK(BM_ServerUpsertBatch)->UseRealTime()->Unit(benchmark::kMillisecond);

// What a handler pays per value while the thread drains: batches of 10,000 enqueues, timed on the caller.
void enqueue_cost(benchmark::State& state, int kind) {
    auto& f = shared();
    constexpr int batch = 10'000;
    std::vector<std::string> values;
    for (int i = 0; i < batch; ++i) values.push_back(std::to_string(i % 1000));
    double total = 0;
    for (auto _ : state) {
        const auto start = steady::now();
        for (const auto& v : values) {
            switch (kind) {
                case 0: f.th->CDH1_HorimetroEnqueue("S1234", v, db::TTipoDadosBrutos::c1); break;
                case 1: f.th->dadosEnqueue("S1234", "12", v); break;
                default: f.th->dadosPlusEnqueue("S1234", "12", "300"); break;  // unchanged: the drain stays cheap
            }
        }
        const double took = std::chrono::duration<double>(steady::now() - start).count();
        state.SetIterationTime(took);
        total += took;
        f.wait_drained();  // outside the timing: keeps the queues from growing without bound
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["ns_per_item"] = total * 1e9 / static_cast<double>(state.iterations() * batch);
}

void BM_EnqueueC1(benchmark::State& state) { enqueue_cost(state, 0); }
void BM_EnqueueDados(benchmark::State& state) { enqueue_cost(state, 1); }
void BM_EnqueueDadosPlus(benchmark::State& state) { enqueue_cost(state, 2); }
BENCHMARK(BM_EnqueueC1)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnqueueDados)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnqueueDadosPlus)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
