// The persistence thread with the process's spool: rows past the memory bound wait on disk, a new thread writes
// what an old one left, and a replay skips what the database already committed.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "domain/collector_metrics.h"
#include "persistence/spool.h"
#include "persistence/uThPersDadosBrutos.h"
#include "support/helpers.h"
#include "support/pg_relay.h"
#include "support/recorders.h"
#include "support/servers.h"
#include "support/spool_files.h"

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
    spool& open_spool(const std::filesystem::path& folder, spool::options o = {}) {
        o.folder = folder;
        std::optional<testing::unprivileged_files> as_nobody;  // the spool's files only: its writer keeps it
        if (unprivileged_spool) as_nobody.emplace();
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
    bool stored(int first, int n) {
        const auto range = "valor::int >= " + std::to_string(first) + " and valor::int < " + std::to_string(first + n);
        return wait_for([&] { return count("c1", range) == std::to_string(n); }, 60s);
    }
    // One process's life on `folder` with the database up: C1 rows [first, first + n) stored (after what the folder
    // held), then a stop.
    void stored_run(const std::filesystem::path& folder, int first, int n, spool::options so = {}) {
        open_spool(folder, so);
        start();
        enqueue(n, 0, first);
        EXPECT_TRUE(stored(first, n)) << count("c1") << "\n" << ::testing::PrintToString(log->lines());
        end_thread();
        journal.reset();
    }
    // ... with the database away, killed once the rows are on disk: `crash` gets the folder as the kill leaves it.
    void killed_run(const std::filesystem::path& folder, const std::filesystem::path& crash, int first, int n) {
        open_spool(folder);
        Th::options o;
        o.stop_flush_bound = 200ms;
        start(o);
        enqueue(n, 0, first);
        journal->flush();
        std::filesystem::copy(folder, crash, std::filesystem::copy_options::recursive);
        end_thread();
        journal.reset();
    }
    void expect_each_row_once(int n) {
        EXPECT_EQ(count("c1"), std::to_string(n));
        EXPECT_EQ(pg().scalar("select count(distinct valor) from c1"), std::to_string(n));
    }

    temp_dir dir;
    bool unprivileged_spool = false;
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

// Rows that live on disk only (memory full, database away) and whose write fails are gone: each is counted as
// lost, with a line, never skipped in silence; the rows before and after the failure are stored once.
TEST_F(SpoolThread, RowsOnDiskOnlyWhoseWriteFailsAreCountedAsLost) {
    const testing::file_size_limit::guard restore_limit;
    spool::options so;
    so.retry_for = 0ms;  // the failed writes are given up at once, with the disk still refusing
    auto& s = open_spool(dir.path() / "spool", so);
    Th::options o;
    o.max_retained_rows = 100;
    start(o);
    pg().stop();
    enqueue(150, 0);
    ASSERT_TRUE(log->wait_for("os novos aguardam no spool em disco", 30s));
    ASSERT_TRUE(s.write_through(s.next_seq(), false, std::chrono::steady_clock::now() + 30s));
    const std::uint64_t discarded = collector().discarded_total();
    testing::file_size_limit::set(1);  // every write fails from here on
    enqueue(200, 0, 150);
    ASSERT_TRUE(s.write_through(s.next_seq(), false, std::chrono::steady_clock::now() + 30s));
    testing::file_size_limit::restore();
    enqueue(100, 0, 350);
    pg().start();
    ASSERT_TRUE(wait_for([&] { return std::stoull(count("c1")) + collector().discarded_total() - discarded == 450; },
                         60s))
        << count("c1") << " stored, " << collector().discarded_total() - discarded << " discarded";
    EXPECT_EQ(pg().scalar("select count(distinct valor) from c1"), count("c1"));
    EXPECT_EQ(count("c1", "valor::int < 150 or valor::int >= 350"), "250");
    EXPECT_FALSE(log->containing("dados brutos perdidos: a gravação em disco falhou").empty());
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
    const char* lost_file = nullptr;  // of the copy: the identities are read from the other one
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
    if (c.lost_file) std::filesystem::remove(snapshot / c.lost_file);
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
                                           ReplayCase{"WithoutPositions", false, 400, 20},
                                           ReplayCase{"IdentitiesFileLost", true, 200, 10, "spool.id"},
                                           ReplayCase{"IdentitiesCopyLost", true, 200, 10, "spool.id.copia"}),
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

namespace dadosbrutos {
namespace {

// ---- histories of a folder the database did not see: every new row is stored, once ----

constexpr std::string_view kDisagreement = "pasta restaurada de uma cópia ou clonada";

// The folder is put back from a copy one run old: the database's positions are ahead of its numbering.
TEST_F(SpoolThread, AFolderPutBackFromACopyStoresEveryNewRow) {
    const auto live = dir.path() / "spool";
    const auto copy = dir.path() / "copia";
    stored_run(live, 0, 100);
    std::filesystem::copy(live, copy, std::filesystem::copy_options::recursive);
    stored_run(live, 100, 100);
    stored_run(copy, 200, 100);
    expect_each_row_once(300);
    EXPECT_TRUE(log->containing(kDisagreement).empty());  // each process numbers under an identity of its own
}

// The folder is copied while its process waits for the database with rows on disk; that process then stores them,
// and the copy is put back: its rows are the ones the database has, and they are not stored again.
TEST_F(SpoolThread, ACopyTakenWhileTheDatabaseWasAwayIsNotStoredTwice) {
    const auto live = dir.path() / "spool";
    const auto copy = dir.path() / "copia";
    stored_run(live, 0, 100);
    pg().stop();
    auto& j = open_spool(live);
    start();
    enqueue(100, 0, 100);
    j.flush();
    std::filesystem::copy(live, copy, std::filesystem::copy_options::recursive);
    std::filesystem::remove(copy / "spool.lock");
    pg().start();
    ASSERT_TRUE(stored(100, 100)) << count("c1");
    end_thread();
    journal.reset();
    stored_run(copy, 200, 100);
    expect_each_row_once(300);
}

// A machine image cloned with its spool: both machines run while the database is away and are killed; they come
// back one after the other. They handed out the same numbers, each under an identity of its own.
TEST_F(SpoolThread, ClonesKilledBeforeReachingTheDatabaseStoreEveryRow) {
    const auto live = dir.path() / "spool";
    const auto clone = dir.path() / "clone";
    stored_run(live, 0, 100);
    std::filesystem::copy(live, clone, std::filesystem::copy_options::recursive);
    pg().stop();
    killed_run(live, dir.path() / "spool-morto", 100, 100);
    killed_run(clone, dir.path() / "clone-morto", 200, 100);
    pg().start();
    stored_run(dir.path() / "spool-morto", 300, 10);
    stored_run(dir.path() / "clone-morto", 310, 10);
    expect_each_row_once(320);
    EXPECT_TRUE(log->containing(kDisagreement).empty());
}

// A clone commits under this folder's identity while this process runs, past its numbers. The positions are read
// again after an outage, the disagreement is seen, and the rows still waiting take a new identity before the kill.
TEST_F(SpoolThread, AClonesPositionSeenAfterAnOutageKeepsTheRowsThatWait) {
    const auto live = dir.path() / "spool";
    const auto crash = dir.path() / "spool-morto";
    auto& j = open_spool(live);
    Th::options o;
    o.stop_flush_bound = 200ms;
    start(o);
    enqueue(100, 0, 0);
    ASSERT_TRUE(stored(0, 100));
    pg().exec("insert into dadosbrutos_spool_posicao values ('" + j.id() + "', 1, " +
              std::to_string(j.first_new_seq() + 1000) + ") on conflict (spool_id, fila) do update set seq = excluded.seq");
    {
        // Writes of c1 wait; the thread's connection drops (an outage).
        platform::pg_connection locker(testing::params_of(pg(), 2));
        locker.execute("begin; lock table c1 in access exclusive mode");
        locker.execute("select pg_terminate_backend(pid) from pg_stat_activity where pid <> pg_backend_pid() and "
                       "datname = current_database() and backend_type = 'client backend'");
        enqueue(100, 0, 100);
        ASSERT_TRUE(log->wait_for("este processo não gravou", 30s)) << ::testing::PrintToString(log->lines());
        j.flush();
        std::filesystem::copy(live, crash, std::filesystem::copy_options::recursive);
        pg().stop();  // killed before its write went through
    }
    end_thread();
    journal.reset();
    pg().start();
    stored_run(crash, 200, 10);
    expect_each_row_once(210);
}

// A folder that stays unwritable across restarts: each process starts at the same reservation.
TEST_F(SpoolThread, AFolderThatStaysUnwritableLosesNoRowAcrossRestarts) {
    const auto live = dir.path() / "spool";
    stored_run(live, 0, 100);
    testing::make_unwritable(dir.path(), live, "spool.lock");
    unprivileged_spool = true;
    stored_run(live, 100, 100);
    stored_run(live, 200, 100);
    testing::restore_writable(live);
    expect_each_row_once(300);
}

// The connection dies between the COMMIT of the thread's own batch and its answer: the server took it, the
// thread cannot tell. The positions read once the database answers again settle it, and nothing is written twice.
TEST_F(SpoolThread, ACommitWhoseAnswerIsLostIsSettledByThePositions) {
    testing::pg_relay relay(pg().port());
    open_spool(dir.path() / "spool");
    Th::options o;
    o.journal = journal.get();
    auto params = testing::params_of(pg(), 2);
    params.port = relay.port();
    th = std::make_unique<Th>(params, mqtt, o);
    enqueue(100, 0, 0);
    ASSERT_TRUE(stored(0, 100));  // the positions are read, the table kept
    relay.lose_next_commit_answer();
    enqueue(100, 10, 100);
    ASSERT_TRUE(wait_for([&] { return relay.answers_lost() == 1; }, 30s));
    ASSERT_TRUE(stored(100, 100));
    ASSERT_TRUE(wait_for([&] { return count("talarme") == "10"; }, 30s)) << count("talarme");
    ASSERT_TRUE(all_released());
    expect_each_row_once(200);
}

spool::options stalled_writer() {
    spool::options o;
    o.reserve_ahead = 64;
    o.write_interval = std::chrono::hours(1);  // the writer stays behind
    o.write_threshold = 1 << 30;
    return o;
}

// The writer falls behind past its reservation, catches up, and the process is killed: the rows past it were
// committed without a position under the folder's identity, so the next process, which hands their numbers out
// again, stores its own. Nothing is committed while the writer stays behind.
TEST_F(SpoolThread, RowsPastAStalledWritersReservationLeaveNoPositionBehind) {
    const auto live = dir.path() / "spool";
    const auto crash = dir.path() / "spool-morto";
    open_spool(live, stalled_writer());
    start();
    enqueue(100, 0, 0);
    journal->flush();
    ASSERT_TRUE(stored(0, 100));
    std::filesystem::copy(live, crash, std::filesystem::copy_options::recursive);
    end_thread();
    journal.reset();
    stored_run(crash, 100, 100);
    expect_each_row_once(200);
}

// Rows the spool turned away are in memory only: when persistence ends without writing them they are counted as
// lost, the rest stays in the spool for the next start.
TEST_F(SpoolThread, RowsTheSpoolDidNotTakeAreCountedWhenPersistenceEnds) {
    const auto live = dir.path() / "spool";
    open_spool(live, stalled_writer());
    Th::options o;
    o.stop_flush_bound = 200ms;
    start(o);
    pg().stop();
    const std::uint64_t discarded = collector().discarded_total();
    enqueue(100, 0, 0);
    end_thread();
    EXPECT_EQ(collector().discarded_total() - discarded, 36u);
    EXPECT_EQ(log->containing("Persistência encerrada sem gravar 36 dados brutos").size(), 1u);
    EXPECT_EQ(log->containing("Persistência encerrada: 64 dados brutos").size(), 1u);
    journal.reset();
    pg().start();
    stored_run(live, 100, 1);
    EXPECT_EQ(count("c1"), "65");
}

}  // namespace
}  // namespace dadosbrutos
