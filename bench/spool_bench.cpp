// Figures of the local spool: the append cost seen by the caller (30-byte payloads, the writer thread writing and
// syncing behind it), the writer's own write() and fdatasync costs measured while it does so, the CRC-32C rate,
// and the read-back rate of records already on disk (page cache warm, as right after they were written).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "persistence/spool.h"
#include "platform/crc32c.h"
#include "support/servers.h"

namespace {

using dadosbrutos::spool;
using dadosbrutos::testing::temp_dir;

// A raw value row as the persistence thread would spool it: sensor;tag;value;stamp, about 30 bytes.
const std::string kPayload = "M0012;12;300.25;20240131140509";

spool::options bench_options(const temp_dir& dir) {
    spool::options o;
    o.folder = dir.path() / "spool";
    o.segment_bytes = 16ull << 20;
    o.max_bytes = 256ull << 20;  // the oldest segments go: the disk stays small however long the run
    return o;
}

void writer_counters(benchmark::State& state, const spool& s) {
    const auto g = s.read_gauges();
    state.counters["write_us"] = g.writes ? double(g.write_ns) / double(g.writes) / 1e3 : 0;
    state.counters["writes"] = double(g.writes);
    state.counters["sync_us"] = g.syncs ? double(g.sync_ns) / double(g.syncs) / 1e3 : 0;
    state.counters["syncs"] = double(g.syncs);
    state.counters["failed"] = double(g.failed_records);
}

// Append cost on the caller's thread: batches of 10,000 records timed, the writer catching up between them
// (untimed), so that no record finds the buffer full.
void BM_Append(benchmark::State& state) {
    temp_dir dir("spool-bench-");
    spool s(bench_options(dir));
    std::int64_t stamp = 1'700'000'000'000'000;
    constexpr int batch = 10'000;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(s.append(3, ++stamp, kPayload));
        state.PauseTiming();
        s.flush();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    writer_counters(state, s);
}
BENCHMARK(BM_Append)->UseRealTime();

// Sustained rate through to the disk: range(0) records per iteration appended flat out by one or two threads,
// each iteration timed until its records are written and synced. Records turned away by a full buffer show in
// `failed`. The spool is made before the timed loop, which the threads enter together.
void BM_Sustained(benchmark::State& state) {
    static std::unique_ptr<temp_dir> dir;
    static std::unique_ptr<spool> s;
    if (state.thread_index() == 0) {
        dir = std::make_unique<temp_dir>("spool-bench-");
        s = std::make_unique<spool>(bench_options(*dir));
    }
    const auto n = state.range(0) / state.threads();
    std::int64_t stamp = 0;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < n; ++i) s->append(3, ++stamp, kPayload);
        s->flush();
    }
    state.SetItemsProcessed(state.iterations() * n);
    if (state.thread_index() == 0) {
        writer_counters(state, *s);
        s.reset();
        dir.reset();
    }
}
BENCHMARK(BM_Sustained)->Arg(1'000'000)->Threads(1)->Threads(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The writer's work for one write group of range(0) records: CRCs, write() and one fdatasync, timed through
// flush() from the caller's side (so it includes the hand-over to the writer thread).
void BM_FlushGroup(benchmark::State& state) {
    temp_dir dir("spool-bench-");
    spool s(bench_options(dir));
    const auto n = state.range(0);
    std::int64_t stamp = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (std::int64_t i = 0; i < n; ++i) s.append(3, ++stamp, kPayload);
        state.ResumeTiming();
        s.flush();
    }
    state.SetItemsProcessed(state.iterations() * n);
    writer_counters(state, s);
}
BENCHMARK(BM_FlushGroup)->Arg(100)->Arg(10'000)->Arg(100'000)->UseRealTime();

// Records read back per second from segment files, range(0) records in all.
void BM_ReadBack(benchmark::State& state) {
    temp_dir dir("spool-bench-");
    auto o = bench_options(dir);
    o.max_bytes = 2048ull << 20;
    spool s(o);
    const auto n = static_cast<std::uint64_t>(state.range(0));
    for (std::uint64_t i = 0; i < n; ++i) s.append(3, static_cast<std::int64_t>(i), kPayload);
    s.flush();
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        auto reader = s.read_from(1);
        std::uint64_t got = 0;
        for (auto batch = reader.next(); !batch.empty(); batch = reader.next()) {
            got += batch.size();
            for (const auto& r : batch) bytes += r.payload.size();
        }
        if (got != n) state.SkipWithError("records missing");
    }
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_ReadBack)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The checksum alone, over one record and over a large buffer.
void BM_Crc32c(benchmark::State& state) {
    const std::vector<char> data(static_cast<std::size_t>(state.range(0)), 'x');
    std::uint32_t crc = 0;
    for (auto _ : state) benchmark::DoNotOptimize(crc = dadosbrutos::platform::crc32c(data.data(), data.size(), crc));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32c)->Arg(55)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
