// The persistence thread with the process's spool: rows past the memory bound wait on disk, a new thread writes
// what an old one left, and a replay skips what the database already committed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "persistence/spool.h"
#include "persistence/uThPersDadosBrutos.h"
#include "support/helpers.h"
#include "support/recorders.h"
#include "support/servers.h"

namespace dadosbrutos {
namespace {

using namespace std::chrono_literals;
using testing::pg_server;
using testing::recording_log;
using testing::recording_session;
using testing::temp_dir;
using testing::wait_for;
using Th = TThPersDadosBrutos;

pg_server& pg() { return pg_server::shared(); }

std::string count(const std::string& table, const std::string& where = "true") {
    return pg().scalar("select count(*) from " + table + " where " + where);
}

class SpoolThread : public ::testing::Test {
protected:
    void SetUp() override {
        pg().reset_database();
        log = recording_log::install();
    }
    void TearDown() override {
        th.reset();
        journal.reset();
        recording_log::uninstall();
        if (!pg().running()) pg().start();
    }
    spool& open_spool(const std::filesystem::path& folder) {
        spool::options o;
        o.folder = folder;
        journal = std::make_unique<spool>(o);
        return *journal;
    }
    Th& start(Th::options o = {}) {
        o.journal = journal.get();
        th = std::make_unique<Th>(testing::params_of(pg(), 2), mqtt, o);
        return *th;
    }
    void end_thread() {
        th->Terminate();
        th->WaitFor();
        th.reset();
    }
    bool all_released() {
        return wait_for([&] { return journal->read_gauges().unreleased_records == 0; }, 30s);
    }
    void enqueue(int c1_rows, int alarms, int first = 0) {
        for (int i = first; i < first + c1_rows; ++i) th->CDH1_HorimetroEnqueue("S1234", std::to_string(i), TTipoDadosBrutos::c1);
        for (int i = first; i < first + alarms; ++i) th->alarmeEnqueue("S1234", "alarme " + std::to_string(i), "ALARME");
    }

    temp_dir dir;
    recording_session mqtt;
    std::shared_ptr<recording_log> log;
    std::unique_ptr<spool> journal;
    std::unique_ptr<Th> th;
};

// Memory holds at most the bound; the rest waits on disk and is written in the order it came, nothing dropped.
TEST_F(SpoolThread, RowsPastTheMemoryBoundWaitOnDiskAndAreWrittenInOrder) {
    open_spool(dir.path() / "spool");
    Th::options o;
    o.max_retained_rows = 100;
    auto& t = start(o);
    pg().stop();
    enqueue(150, 0);
    ASSERT_TRUE(log->wait_for("os novos aguardam no spool em disco", 30s));
    enqueue(2850, 0, 150);
    EXPECT_LE(t.pendingCount(), 150u);  // memory does not grow: the new rows are on disk only
    pg().start();
    ASSERT_TRUE(wait_for([&] { return count("c1") == "3000"; }, 60s)) << count("c1");
    EXPECT_EQ(pg().scalar("select count(*) from (select valor::int - row_number() over (order by id) as gap from c1) g "
                          "where gap <> -1"),
              "0");
    EXPECT_TRUE(log->containing("descartados").empty());
    EXPECT_TRUE(all_released());
}

// The broker connection changes during an outage: the old thread leaves its rows in the spool, the new one writes
// them once the database is back, each once.
TEST_F(SpoolThread, ANewThreadWritesWhatTheOldOneLeftEachRowOnce) {
    open_spool(dir.path() / "spool");
    Th::options o;
    o.stop_flush_bound = 200ms;
    start(o);
    pg().stop();
    enqueue(500, 20);
    end_thread();
    EXPECT_FALSE(log->containing("ficam no spool").empty());
    EXPECT_TRUE(log->containing("Persistência encerrada sem gravar").empty());

    start(o);
    enqueue(100, 5, 500);
    pg().start();
    ASSERT_TRUE(wait_for([&] { return count("c1") == "600" && count("talarme") == "25"; }, 60s))
        << count("c1") << " " << count("talarme");
    EXPECT_EQ(pg().scalar("select count(distinct valor) from c1"), "600");
    EXPECT_TRUE(all_released());
}

// A crash after the commit and before the spool learned of it: the same records come back at the next start.
// With the positions table they are skipped; without it they are written again, as the thread said once.
struct ReplayCase {
    const char* name;
    bool positions_table;
    int c1_rows;
    int alarms;
};

class SpoolReplay : public SpoolThread, public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(SpoolReplay, SkipsWhatTheDatabaseCommittedWhenItKeepsThePositions) {
    const auto& c = GetParam();
    if (!c.positions_table) pg().exec("drop table dadosbrutos_spool_posicao");
    const auto live = dir.path() / "spool";
    const auto snapshot = dir.path() / "copia";
    auto& j = open_spool(live);
    start();
    pg().stop();
    enqueue(200, 10);
    j.flush();
    std::filesystem::copy(live, snapshot, std::filesystem::copy_options::recursive);  // the disk as the crash left it
    std::filesystem::remove(snapshot / "spool.lock");
    pg().start();
    ASSERT_TRUE(wait_for([&] { return count("c1") == "200" && count("talarme") == "10"; }, 60s));
    end_thread();
    journal.reset();

    open_spool(snapshot);
    start();
    th->alarmeEnqueue("SYNC", "fim", "MENSAGEM");  // queued after the replay: stored once the replay is
    ASSERT_TRUE(wait_for([&] { return count("talarme", "tsensor_id = 'SYNC'") == "1"; }, 60s));
    EXPECT_EQ(count("c1"), std::to_string(c.c1_rows));
    EXPECT_EQ(count("talarme", "tsensor_id = 'S1234'"), std::to_string(c.alarms));
    EXPECT_EQ(log->containing("Tabela dadosbrutos_spool_posicao indisponível").size(), c.positions_table ? 0u : 2u);
    EXPECT_TRUE(all_released());
}

INSTANTIATE_TEST_SUITE_P(Cases, SpoolReplay,
                         ::testing::Values(ReplayCase{"WithPositions", true, 200, 10},
                                           ReplayCase{"WithoutPositions", false, 400, 20}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dadosbrutos

namespace dadosbrutos {
namespace {

// Rows that arrive while the thread still writes back what a crash left are written after it, none lost.
TEST_F(SpoolThread, RowsArrivingDuringAReplayFollowIt) {
    const auto live = dir.path() / "spool";
    const auto snapshot = dir.path() / "copia";
    auto& j = open_spool(live);
    start();
    pg().stop();
    enqueue(2000, 0);
    j.flush();
    std::filesystem::copy(live, snapshot, std::filesystem::copy_options::recursive);
    std::filesystem::remove(snapshot / "spool.lock");
    end_thread();
    journal.reset();
    pg().start();

    open_spool(snapshot);
    start();
    enqueue(1, 0, 1'000'000);
    ASSERT_TRUE(wait_for([&] { return count("c1", "valor = '1000000'") == "1"; }, 30s)) << count("c1");
    EXPECT_EQ(count("c1"), "2001");
}

}  // namespace
}  // namespace dadosbrutos
