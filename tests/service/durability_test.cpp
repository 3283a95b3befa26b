// What survives when the real executable dies or stops while the database is away, counted row by row against
// what was published (real broker, real database, the spool on disk).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/executable_harness.h"
#include "service/service_harness.h"
#include "support/mqtt_probe.h"
#include "support/mqtt_relay.h"

namespace dadosbrutos::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kTopic = "/IoT/M0012/C1";
// A PUBLISH of this topic and a six-digit value: header, length, topic length, topic, payload.
constexpr std::size_t kPacketBytes = 1 + 1 + 2 + kTopic.size() + 6;

// Bytes of the spool records for C1 values from..to-1 of sensor M0012: record header, row header, text.
std::uintmax_t record_bytes(int from, int to) {
    std::uintmax_t n = 0;
    for (int i = from; i < to; ++i) n += 25 + 8 + 5 + std::to_string(i).size();
    return n;
}

std::uintmax_t spool_bytes(const fs::path& folder) {
    std::uintmax_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().extension() == ".seg") n += e.file_size(ec);
    return n;
}

// One service with a broker and a database of its own, both stoppable.
class Durability : public ::testing::Test {
protected:
    void SetUp() override {
        db.reset_database();
        write_conf_json(base.path(), broker.port(), db.port());
        std::ofstream(base.path() / "config" / "TCncDadosBruto.ini")
            << "[Geral]\r\nEsperaGravacaoMs=1000\r\nComandoReinicio=true\r\nPortaMetricas=0\r\n";
    }
    std::vector<std::string> env() const { return {"DADOSBRUTOS_HOME=" + base.path().string(), "COMPUTERNAME=PC01"}; }

    // Starts the executable (with `more_env` besides env()) and, unless told otherwise, waits until it announced
    // itself.
    std::unique_ptr<child_process> start_service(bool wait_announced = true, std::vector<std::string> more_env = {}) {
        status.clear();
        auto all = env();
        all.insert(all.end(), more_env.begin(), more_env.end());
        auto service = std::make_unique<child_process>(std::vector<std::string>{}, all);
        if (wait_announced) {
            EXPECT_TRUE(announced()) << service->output();
        }
        return service;
    }
    bool announced() {
        return status.wait_for_message([](auto& m) { return m.payload == "1PC01"; }, 30s);
    }
    void publish(int from, int to) {
        for (int i = from; i < to; ++i) publisher.publish(std::string(kTopic), std::to_string(i));
    }
    // `ticks` times 20 unique six-digit values every 5 ms (4,000 a second), numbered on from `published`.
    void publish_paced(int& published, int ticks, int qos) {
        auto next = std::chrono::steady_clock::now();
        for (int t = 0; t < ticks; ++t) {
            for (int i = 0; i < 20; ++i) {
                std::string value = std::to_string(published++);
                publisher.publish(std::string(kTopic), value.insert(0, 6 - value.size(), '0'), qos);
            }
            next += 5ms;
            std::this_thread::sleep_until(next);  // pacing the load, not waiting for a result
        }
    }
    // Every record up to `to` reached the spool's files (write() done: a kill cannot take them back).
    bool on_disk(int to) {
        return wait_for([&] { return spool_bytes(base.path() / "spool") >= record_bytes(0, to); }, 30s);
    }
    std::string rows() { return db.scalar("select count(*) from c1"); }
    std::string distinct_rows() { return db.scalar("select count(distinct valor) from c1"); }

    static broker_options queueing_broker() {
        // As the README says for SessaoPersistente: QoS 0 messages queued for an absent persistent session.
        broker_options o;
        // Persistence: a restart keeps the sessions and the messages not acknowledged yet.
        o.extra_config = {"queue_qos0_messages true", "max_queued_messages 100000", "persistence true"};
        return o;
    }

    pg_server db;
    mqtt_broker broker{queueing_broker()};
    temp_dir base;
    mqtt_probe status{broker};
    mqtt_probe publisher{broker};

public:
    Durability() { status.subscribe("/IoT/SRV/DADOSBRUTOS"); }
};

enum class fault { kill9, sigterm, broker_restart };

struct FaultCase {
    const char* name;
    fault what;
};

class DatabaseDownFault : public Durability, public ::testing::WithParamInterface<FaultCase> {};

// The database is down; the process dies, stops or loses its broker connection; the database comes back and the
// service (started again where it ended) stores every row exactly once.
TEST_P(DatabaseDownFault, EveryRowIsStoredOnceWhenTheDatabaseReturns) {
    constexpr int total = 5000;
    auto service = start_service();
    db.stop();
    publish(0, total / 2);
    switch (GetParam().what) {
        case fault::kill9:
            publish(total / 2, total);
            ASSERT_TRUE(on_disk(total));
            service->signal(SIGKILL);
            ASSERT_EQ(service->wait_exit(), 128 + SIGKILL);
            service = start_service(false);  // it waits for the database before it connects
            break;
        case fault::sigterm: {
            publish(total / 2, total);
            ASSERT_TRUE(on_disk(total));
            const auto asked = std::chrono::steady_clock::now();
            service->signal(SIGTERM);
            ASSERT_EQ(service->wait_exit(), 0) << service->output();
            // EsperaGravacaoMs is 1 s: the stop waits that long for the database, not for ever.
            EXPECT_LT(std::chrono::steady_clock::now() - asked, 8s);
            EXPECT_NE(todays_log(base.path()).find("ficam no spool"), std::string::npos);
            service = start_service(false);
            break;
        }
        case fault::broker_restart:
            ASSERT_TRUE(on_disk(total / 2));
            status.clear();
            broker.restart();
            ASSERT_TRUE(status.wait_for_message([](auto& m) { return m.payload == "1PC01"; }, 30s));
            ASSERT_TRUE(publisher.wait_connected());
            publish(total / 2, total);
            break;
    }
    db.start();
    ASSERT_TRUE(announced());
    EXPECT_TRUE(wait_for([&] { return rows() == std::to_string(total); }, 60s)) << rows() << "\n"
                                                                                  << todays_log(base.path());
    EXPECT_EQ(distinct_rows(), std::to_string(total));
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait_exit(), 0);
    EXPECT_EQ(rows(), std::to_string(total));
}

INSTANTIATE_TEST_SUITE_P(Faults, DatabaseDownFault,
                         ::testing::Values(FaultCase{"Kill9", fault::kill9}, FaultCase{"Sigterm", fault::sigterm},
                                           FaultCase{"BrokerRestart", fault::broker_restart}),
                         [](const auto& info) { return std::string(info.param.name); });

// The broker restarts while its messages wait unread in the service's socket (the service is stopped meanwhile):
// the service takes them when it goes on, but their acknowledgements die with the connection, so the restarted
// broker sends them again first. Those are recognised and dropped; every value is stored once.
TEST_F(Durability, WhatTheBrokerSendsAgainAfterItsRestartIsStoredOnce) {
    std::ofstream(base.path() / "config" / "TCncDadosBruto.ini", std::ios::app) << "SessaoPersistente=1\r\n";
    auto service = start_service();
    publish(0, 100);
    ASSERT_TRUE(wait_for([&] { return rows() == "100"; }, 30s)) << rows();
    service->signal(SIGSTOP);
    for (int i = 100; i < 1100; ++i) publisher.publish(std::string(kTopic), std::to_string(i), 1);
    broker.restart();
    service->signal(SIGCONT);
    EXPECT_TRUE(wait_for([&] { return distinct_rows() == "1100"; }, 60s)) << distinct_rows() << "\n"
                                                                           << todays_log(base.path());
    const std::string log = todays_log(base.path());
    EXPECT_EQ(rows(), "1100") << log;
    EXPECT_NE(log.find("mensagens que o broker entregou de novo na sessão retomada já tinham sido recebidas"),
              std::string::npos)
        << log;
}

// With SessaoPersistente=1 the broker keeps the session while the service restarts: what was published meanwhile
// arrives once it is back.
TEST_F(Durability, APersistentSessionKeepsWhatArrivesDuringARestart) {
    std::ofstream(base.path() / "config" / "TCncDadosBruto.ini", std::ios::app) << "SessaoPersistente=1\r\n";
    auto service = start_service();
    publish(0, 1000);
    ASSERT_TRUE(wait_for([&] { return rows() == "1000"; }, 30s)) << rows();
    service->signal(SIGTERM);
    ASSERT_EQ(service->wait_exit(), 0);
    publish(1000, 2000);  // nobody connected: the broker queues them for the session
    service = start_service();
    EXPECT_TRUE(wait_for([&] { return rows() == "2000"; }, 30s)) << rows();
    EXPECT_EQ(distinct_rows(), "2000");
}

// The connection drops while the database hangs. At the new connection the broker hands over at once what it kept
// for the session, while the last persistence thread is still ending (as slow as the database allows) and before
// the new chain exists: those messages wait for the chain, none is dropped.
TEST_F(Durability, MessagesArrivingBeforeTheNewChainWaitForIt) {
    mqtt_relay relay{broker.port()};
    write_conf_json(base.path(), relay.port(), db.port());
    std::ofstream(base.path() / "config" / "TCncDadosBruto.ini", std::ios::app)
        << "SessaoPersistente=1\r\nTempoRespostaBancoS=3\r\n";
    auto service = start_service();
    publish(0, 100);
    ASSERT_TRUE(wait_for([&] { return rows() == "100"; }, 30s)) << rows();
    db.freeze();
    publish(100, 200);
    ASSERT_TRUE(on_disk(200));
    status.clear();
    relay.cut_open_connections();
    // The last will says the broker saw the connection go: from here it keeps the session's messages.
    ASSERT_TRUE(status.wait_for_message([](auto& m) { return m.payload == "0"; }, 30s));
    publish(200, 300);
    const auto chains = [&] {
        const std::string log = todays_log(base.path());
        std::size_t n = 0;
        for (auto at = log.find("Iniciado com sucesso"); at != std::string::npos;
             at = log.find("Iniciado com sucesso", at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(wait_for([&] { return chains() >= 2; }, 60s)) << todays_log(base.path());
    db.thaw();
    EXPECT_TRUE(wait_for([&] { return distinct_rows() == "300"; }, 60s)) << distinct_rows() << "\n"
                                                                          << todays_log(base.path());
    EXPECT_EQ(rows(), "300");
    EXPECT_EQ(todays_log(base.path()).find("sem cadeia de handlers descartada"), std::string::npos);
}

// A SIGTERM while rows flow, with a persistent session: whatever the service took from the broker before it left
// is stored, and the rest comes with the session after the restart. Nothing is lost, nothing doubled.
TEST_F(Durability, ASigtermUnderSteadyLoadLosesNothing) {
    std::ofstream(base.path() / "config" / "TCncDadosBruto.ini", std::ios::app) << "SessaoPersistente=1\r\n";
    constexpr int per_tick = 100;  // every 5 ms: 20,000 messages per second, so the stop finds some in flight
    constexpr auto tick = 5ms;
    constexpr int ticks = 300;
    constexpr int stop_tick = 100;
    auto service = start_service();
    auto next = std::chrono::steady_clock::now();
    for (int t = 0; t < ticks; ++t) {
        // QoS 1 end to end: a QoS 0 message in the socket when the connection closes is gone by the protocol.
        for (int i = t * per_tick; i < (t + 1) * per_tick; ++i) publisher.publish(std::string(kTopic), std::to_string(i), 1);
        if (t == stop_tick) service->signal(SIGTERM);
        next += tick;
        std::this_thread::sleep_until(next);  // pacing the load, not waiting for a result
    }
    ASSERT_EQ(service->wait_exit(), 0);
    // The broker read the DISCONNECT: it had every acknowledgement sent before it. A connection reset instead (the
    // socket closed with messages still unread in it) drops what the broker had not read yet.
    const std::string broker_log = read_file(broker.folder() / "mosquitto.log");
    EXPECT_NE(broker_log.find("Client TarvoDadosBrutos-PC01 disconnected.\n"), std::string::npos)
        << broker_log << "\n" << todays_log(base.path());
    service = start_service();
    const std::string all = std::to_string(ticks * per_tick);
    EXPECT_TRUE(wait_for([&] { return distinct_rows() == all; }, 60s)) << distinct_rows() << " of " << all;
    // Values stored twice, each with the transaction and receive time of its rows, and what the broker saw.
    EXPECT_EQ(rows(), all) << db.scalar("select string_agg(valor::text || '@' || xmin::text || '@' || data::text, ' ') "
                                        "from c1 where valor in (select valor from c1 group by valor having count(*) > 1)")
                           << "\n" << todays_log(base.path()) << "\n" << read_file(broker.folder() / "mosquitto.log");
}

// The spool folder is put back from a copy taken one run earlier (a backup restored, a snapshot rolled back): the
// database's positions are ahead of the folder's numbering. The next run numbers under an identity of its own and
// stores every new row, once.
TEST_F(Durability, ARestoredCopyOfTheSpoolStoresEveryNewRow) {
    constexpr int per_run = 100;
    const fs::path folder = base.path() / "spool";
    const fs::path copy = base.path() / "spool-copia";
    const auto run = [&](int n) {
        auto service = start_service();
        publish(n * per_run, (n + 1) * per_run);
        EXPECT_TRUE(wait_for([&] { return rows() == std::to_string((n + 1) * per_run); }, 30s))
            << "run " << n << ": " << rows() << "\n" << todays_log(base.path());
        service->signal(SIGTERM);
        EXPECT_EQ(service->wait_exit(), 0) << service->output();
    };
    run(0);
    fs::copy(folder, copy, fs::copy_options::recursive);
    run(1);
    fs::remove_all(folder);
    fs::rename(copy, folder);
    run(2);
    EXPECT_EQ(distinct_rows(), std::to_string(3 * per_run));
    EXPECT_EQ(rows(), std::to_string(3 * per_run));
}

// The service's acknowledgements are lost on the way (the relay drops them) after the rows were written, then the
// process is killed: the broker sends those messages again to the next process, which recognises them from the spool
// folder and stores each value once.
TEST_F(Durability, WhatTheBrokerSendsAgainAfterAKillIsStoredOnce) {
    mqtt_relay relay{broker.port()};
    write_conf_json(base.path(), relay.port(), db.port());
    std::ofstream(base.path() / "config" / "TCncDadosBruto.ini", std::ios::app) << "SessaoPersistente=1\r\n";
    auto service = start_service();
    for (int i = 0; i < 100; ++i) publisher.publish(std::string(kTopic), std::to_string(i), 1);
    ASSERT_TRUE(wait_for([&] { return rows() == "100"; }, 30s)) << rows();
    relay.drop_acks_on_open_connections();
    for (int i = 100; i < 200; ++i) publisher.publish(std::string(kTopic), std::to_string(i), 1);
    // The broker's window of unacknowledged messages (20 by default) went out, was stored and acknowledged.
    ASSERT_TRUE(wait_for([&] { return relay.acks_dropped() >= 20; }, 30s)) << relay.acks_dropped();
    service->signal(SIGKILL);
    ASSERT_EQ(service->wait_exit(), 128 + SIGKILL);
    service = start_service();
    EXPECT_TRUE(wait_for([&] { return distinct_rows() == "200"; }, 60s)) << distinct_rows() << "\n"
                                                                          << todays_log(base.path());
    const std::string log = todays_log(base.path());
    EXPECT_EQ(rows(), "200") << log;
    EXPECT_NE(log.find("mensagens que o broker entregou de novo na sessão retomada já tinham sido recebidas"),
              std::string::npos)
        << log;
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait_exit(), 0);
}

// kill -9 at random moments while QoS 1 messages flow into a persistent session, the database away (the rows have
// only the spool then): an acknowledgement leaves only once the message's rows are in the spool's file, so whatever
// the broker counts as delivered survives the kill, and the rest comes again with the session. Every value is
// stored.
class KillsUnderQos1 : public Durability, public ::testing::WithParamInterface<bool> {};

TEST_P(KillsUnderQos1, AtRandomMomentsLoseNothing) {
    std::ofstream(base.path() / "config" / "TCncDadosBruto.ini", std::ios::app)
        << "SessaoPersistente=1\r\nConfirmarAposSincronizar=" << (GetParam() ? 1 : 0) << "\r\n";
    constexpr int kills = 5;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> ticks_to_kill(11, 81);
    auto service = start_service();
    int published = 0;
    for (int k = 0; k < kills; ++k) {
        db.stop();
        publish_paced(published, ticks_to_kill(random), 1);
        service->signal(SIGKILL);
        ASSERT_EQ(service->wait_exit(), 128 + SIGKILL);
        db.start();
        service = start_service();
    }
    const std::string all = std::to_string(published);
    EXPECT_TRUE(wait_for([&] { return distinct_rows() == all; }, 60s))
        << distinct_rows() << " of " << all << "\n" << todays_log(base.path());
    const std::string doubled = db.scalar("select count(*) - count(distinct valor) from c1");
    std::printf("%d kill -9 under QoS 1%s: %s values published, %s stored, %s stored twice\n", kills,
                GetParam() ? " (acknowledged once synced)" : "", all.c_str(), distinct_rows().c_str(),
                doubled.c_str());
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Acknowledged, KillsUnderQos1, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "OnceSynced" : "OnceWritten"); });

// Bytes on their way to the process from its broker connection (IPv4): unread in its socket, and still queued on
// the sending side when its socket was full (received bytes are acknowledged, so none is counted twice). The
// process must be stopped, so that the figure holds until it dies.
std::size_t bytes_in_sockets(pid_t pid, int broker_port) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    struct socket_line {
        int local_port, remote_port;
        std::size_t tx, rx;
        std::string inode;
    };
    std::vector<socket_line> lines;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const auto port = [](const std::string& address) {
            return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
        };
        const auto colon = queues.find(':');
        lines.push_back({port(local), port(remote), std::stoul(queues.substr(0, colon), nullptr, 16),
                         std::stoul(queues.substr(colon + 1), nullptr, 16), inode});
    }
    std::size_t bytes = 0;
    for (const auto& own : lines) {
        if (!inodes.contains(own.inode) || own.remote_port != broker_port) continue;
        bytes += own.rx;
        for (const auto& peer : lines)
            if (peer.local_port == broker_port && peer.remote_port == own.local_port) bytes += peer.tx;
    }
    return bytes;
}

// Kills a process that takes QoS 0 messages through `relay` so that what it may lose is known exactly: it is stopped
// first, then what the broker had not passed on yet and the bytes unread in its socket are counted.
struct counted_kills {
    explicit counted_kills(const mqtt_broker& broker) : relay(broker.port()), witness(broker) {
        witness.subscribe(std::string(kTopic));
    }
    ::testing::AssertionResult kill(child_process& service, int published) {
        service.signal(SIGSTOP);
        // Once the broker passed everything on, the relay's count and the process's socket tell what the process
        // may not have read; read again if the relay forwarded meanwhile.
        if (!witness.wait_for_count(std::size_t(published), 30s))
            return ::testing::AssertionFailure() << "the broker passed on " << witness.count() << " of " << published;
        std::size_t bytes;
        do {
            passed = relay.publishes_passed();
            bytes = bytes_in_sockets(service.pid(), relay.port());
        } while (passed != relay.publishes_passed());
        // With the one packet the network thread may have read and not yet copied into its journal when stopped.
        in_kernel += (bytes + kPacketBytes - 1) / kPacketBytes + 1;
        service.signal(SIGKILL);
        if (const int status = service.wait_exit(); status != 128 + SIGKILL)
            return ::testing::AssertionFailure() << "exit status " << status;
        // The broker may still have been sending: what the relay put into the socket after the count died in it.
        const std::size_t after = relay.publishes_passed();
        in_kernel += after - passed;
        passed = after;
        return ::testing::AssertionSuccess();
    }
    // What the broker had not passed on when the process last stopped: lost (QoS 0) or coming with the session.
    std::size_t not_sent(int published) const { return std::size_t(published) - passed; }

    mqtt_relay relay;  // counts what reached the process's socket: the broker may still hold some when it stops
    mqtt_probe witness;
    std::size_t in_kernel = 0, passed = 0;
};

// kill -9 at random moments while QoS 0 messages flow. Every message the process read is kept in its receive
// journal until its rows are in the spool, so the only values lost are those the kernel still held for it: the
// process is stopped first, the bytes on their way to it are counted, then it is killed. The broker queues what
// comes while the process is away (a persistent session that takes QoS 0 too). With the database away the rows have
// only the spool; with it there, rows reach it only once the spool wrote them, so a replay never doubles them.
class KillsUnderQos0 : public Durability, public ::testing::WithParamInterface<bool> {};

TEST_P(KillsUnderQos0, AtRandomMomentsLoseOnlyWhatTheKernelHeld) {
    const bool database_down = GetParam();
    std::ofstream(base.path() / "config" / "TCncDadosBruto.ini", std::ios::app) << "SessaoPersistente=1\r\n";
    counted_kills counted{broker};
    write_conf_json(base.path(), counted.relay.port(), db.port());
    constexpr int kills = 5;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> ticks_to_kill(11, 81);
    auto service = start_service();
    int published = 0;
    for (int k = 0; k < kills; ++k) {
        if (database_down) db.stop();
        publish_paced(published, ticks_to_kill(random), 0);
        ASSERT_TRUE(counted.kill(*service, published));
        if (database_down) db.start();
        service = start_service();
    }
    const std::size_t in_kernel = counted.in_kernel, not_sent = counted.not_sent(published);
    const auto stored = [&] { return std::stoul(distinct_rows()); };
    EXPECT_TRUE(wait_for([&] { return stored() + in_kernel + not_sent >= std::size_t(published); }, 60s))
        << stored() << " stored of " << published << ", " << in_kernel << " in the process's socket, " << not_sent
        << " not passed on; missing: "
        << db.scalar("select string_agg(v::text, ' ') from generate_series(0, " + std::to_string(published - 1) +
                     ") v where not exists (select 1 from c1 where valor::int = v)")
        << "\n" << todays_log(base.path());
    const std::string doubled = db.scalar("select count(*) - count(distinct valor) from c1");
    std::printf("%d kill -9 under QoS 0 (database %s): %d values published, %zu not passed on to the process, %zu "
                "unread in the process's socket, %lu stored, %s stored twice\n",
                kills, database_down ? "away" : "there", published, not_sent, in_kernel, stored(), doubled.c_str());
    EXPECT_EQ(doubled, "0");
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Database, KillsUnderQos0, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Away" : "There"); });

// The spool's disk stalls for seconds under load (every write and sync there waits 1.5 s: the library in
// STALL_DISK_LIB), recovers with one request still stuck, and the process is killed before that one is through; or
// it refuses every write and sync (EIO, ENOSPC) for a second and a half with the database away, and the process is
// killed while it still does: the rows are then in memory only, and their messages must come again. Three times.
// QoS 0 loses only what the kernel held, QoS 1 nothing (its acknowledgements wait for the disk), and what the next
// start hands over again (the receive journal, the session) is stored once.
struct DiskFault {
    int qos;
    const char* control;  // for the library: milliseconds each call waits, or the error it fails with
    int ticks;            // of load while the fault lasts, before the wait for one more call it holds
    bool killed_during = false;  // with the database away, else the database there and the kill after recovery
    bool ack_after_sync = false;  // ConfirmarAposSincronizar=1: a failed sync writes its records again
};

class StallsThenKills : public Durability, public ::testing::WithParamInterface<DiskFault> {};

TEST_P(StallsThenKills, LoseNothingAndStoreOnce) {
    const int qos = GetParam().qos;
    std::ofstream(base.path() / "config" / "TCncDadosBruto.ini", std::ios::app)
        << "SessaoPersistente=1\r\n" << (GetParam().ack_after_sync ? "ConfirmarAposSincronizar=1\r\n" : "");
    counted_kills counted{broker};
    write_conf_json(base.path(), counted.relay.port(), db.port());
    const fs::path control = base.path() / "stall-ms";
    const auto stall = [&](const char* ms) { std::ofstream(control) << ms; };
    const auto held = [&] {  // calls the disk held so far
        std::error_code ec;
        const auto n = fs::file_size(control.string() + ".stalled", ec);
        return ec ? 0 : n;
    };
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::vector<std::string> stalling{
        "LD_PRELOAD=" STALL_DISK_LIB, "STALL_DISK_FOLDER=" + fs::weakly_canonical(base.path() / "spool").string(),
        "STALL_DISK_CONTROL=" + control.string(),
        // libasan wants to be first; the preloaded library has no sanitizer of its own
        "ASAN_OPTIONS=" + (asan ? std::string(asan) + ":" : std::string()) + "verify_asan_link_order=0"};
    constexpr int rounds = 3;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> ticks_after(100, 200);  // 0.5 to 1 s of load after the disk recovered
    stall("0");
    auto service = start_service(true, stalling);
    int published = 0;
    const bool killed_during = GetParam().killed_during;
    for (int r = 0; r < rounds; ++r) {
        if (killed_during) db.stop();
        stall(GetParam().control);
        publish_paced(published, GetParam().ticks, qos);
        // It recovers just after a call began to wait (or failed): a stalled one holds its data 1.5 s more, past
        // the kill.
        const auto before = held();
        for (int t = 0; t < 600 && held() == before; ++t) publish_paced(published, 1, qos);
        ASSERT_GT(held(), before) << "the spool's disk did not stall";
        if (killed_during) {
            ASSERT_TRUE(counted.kill(*service, published));
            db.start();
            stall("0");
        } else {
            stall("0");
            publish_paced(published, ticks_after(random), qos);
            ASSERT_TRUE(counted.kill(*service, published));
        }
        service = start_service(true, stalling);
    }
    // What is published now is stored after everything before it: once the last of it is there, so is the rest.
    publish_paced(published, 1, qos);
    const std::size_t may_lose = qos == 0 ? counted.in_kernel + counted.not_sent(published) : 0;
    const auto stored = [&] { return std::stoul(distinct_rows()); };
    const std::string last = "select count(*) from c1 where valor::int = " + std::to_string(published - 1);
    EXPECT_TRUE(wait_for([&] { return db.scalar(last) != "0" && stored() + may_lose >= std::size_t(published); }, 60s))
        << stored() << " stored of " << published << ", " << may_lose << " may be lost; missing: "
        << db.scalar("select string_agg(lo || '-' || hi, ' ') from (select min(v) lo, max(v) hi from (select v, v - "
                     "row_number() over (order by v) g from generate_series(0, " + std::to_string(published - 1) +
                     ") v where not exists (select 1 from c1 where valor::int = v)) m group by g order by lo) r")
        << "\n" << todays_log(base.path()) << "\n" << read_file(broker.folder() / "mosquitto.log");
    const std::string doubled = db.scalar("select count(*) - count(distinct valor) from c1");
    std::printf("%d disk faults (%s), each then kill -9, under QoS %d: %d values published, %zu not passed on to "
                "the process, %zu unread in the process's socket, %lu stored, %zu lost, %s stored twice\n",
                rounds, GetParam().control, qos, published, counted.not_sent(published), counted.in_kernel, stored(),
                std::size_t(published) - std::min<std::size_t>(stored(), published), doubled.c_str());
    EXPECT_EQ(doubled, "0") << db.scalar("select string_agg(valor || ' x' || n, ' ') from (select valor, count(*) n "
                                         "from c1 group by valor having count(*) > 1 order by valor limit 50) d");
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Disk, StallsThenKills,
                         ::testing::Values(DiskFault{0, "1500", 600}, DiskFault{1, "1500", 600},
                                           DiskFault{0, "eio", 300, true}, DiskFault{1, "enospc", 300, true},
                                           DiskFault{1, "eio", 300, true, true}),
                         [](const auto& info) {
                             return std::string(info.param.control[0] == 'e' ? "Refuses" : "Stalls") + "Qos" +
                                    std::to_string(info.param.qos) + (info.param.ack_after_sync ? "AfterSync" : "");
                         });

// Power cuts under a QoS 1 load with ConfirmarAposSincronizar=1: the spool's disk keeps only what was synced (the
// library in POWER_CUT_LIB keeps that in a shadow folder, which takes the folder's place before each start), at
// random moments, every other one with the database away. Every value the service acknowledged is stored, each once.
TEST_F(Durability, PowerCutsLoseNothingAcknowledgedOnceSyncedAndStoreOnce) {
    std::ofstream(base.path() / "config" / "TCncDadosBruto.ini", std::ios::app)
        << "SessaoPersistente=1\r\nConfirmarAposSincronizar=1\r\n";
    const fs::path live = base.path() / "spool";
    const fs::path disk = base.path() / "disco";
    fs::create_directories(live);
    fs::create_directories(disk);
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::vector<std::string> cuttable{
        "LD_PRELOAD=" POWER_CUT_LIB, "POWER_CUT_FOLDER=" + fs::canonical(live).string(),
        "POWER_CUT_SHADOW=" + fs::canonical(disk).string(),
        "ASAN_OPTIONS=" + (asan ? std::string(asan) + ":" : std::string()) + "verify_asan_link_order=0"};
    constexpr int cuts = 4;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> ticks_to_cut(40, 240);
    auto service = start_service(true, cuttable);
    int published = 0;
    for (int c = 0; c < cuts; ++c) {
        const bool database_away = c % 2 == 1;
        if (database_away) db.stop();
        publish_paced(published, ticks_to_cut(random), 1);
        service->signal(SIGKILL);
        ASSERT_EQ(service->wait_exit(), 128 + SIGKILL);
        // The disk as the cut left it.
        fs::remove_all(live);
        fs::create_directories(live);
        for (const auto& e : fs::directory_iterator(disk))
            if (e.path().extension() != ".pcut") fs::copy(e.path(), live / e.path().filename());
        if (database_away) db.start();
        service = start_service(true, cuttable);
    }
    publish_paced(published, 1, 1);
    const auto stored = [&] { return std::stoul(distinct_rows()); };
    const std::string last = "select count(*) from c1 where valor::int = " + std::to_string(published - 1);
    EXPECT_TRUE(wait_for([&] { return db.scalar(last) != "0" && stored() >= std::size_t(published); }, 60s))
        << stored() << " stored of " << published << "; missing: "
        << db.scalar("select string_agg(lo || '-' || hi, ' ') from (select min(v) lo, max(v) hi from (select v, v - "
                     "row_number() over (order by v) g from generate_series(0, " + std::to_string(published - 1) +
                     ") v where not exists (select 1 from c1 where valor::int = v)) m group by g order by lo) r")
        << "\n" << todays_log(base.path());
    const std::string doubled = db.scalar("select count(*) - count(distinct valor) from c1");
    std::printf("%d power cuts under QoS 1 with ConfirmarAposSincronizar=1: %d values published, %lu stored, %s "
                "stored twice\n",
                cuts, published, stored(), doubled.c_str());
    EXPECT_EQ(doubled, "0") << db.scalar("select string_agg(valor || ' x' || n, ' ') from (select valor, count(*) n "
                                         "from c1 group by valor having count(*) > 1 order by valor limit 50) d");
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait_exit(), 0);
}

// A kill -9 while rows flow: what the service had received until shortly before the kill is stored, once.
TEST_F(Durability, AKillUnderSteadyLoadLosesOnlyTheLastMoments) {
    constexpr int per_tick = 100;                // every 5 ms: 20,000 messages per second
    constexpr auto tick = 5ms;
    constexpr int ticks = 200;                   // one second of load
    constexpr int kill_tick = 100;
    auto service = start_service();
    int killed_at = 0;
    auto next = std::chrono::steady_clock::now();
    for (int t = 0; t < ticks; ++t) {
        publish(t * per_tick, (t + 1) * per_tick);
        if (t == kill_tick) {
            service->signal(SIGKILL);
            killed_at = (t + 1) * per_tick;
        }
        next += tick;
        std::this_thread::sleep_until(next);  // pacing the load, not waiting for a result
    }
    ASSERT_EQ(service->wait_exit(), 128 + SIGKILL);
    service = start_service();
    // The spool is written back before anything new: once a row published now is stored, so is the rest.
    publish(1'000'000, 1'000'001);
    ASSERT_TRUE(wait_for([&] { return db.scalar("select count(*) from c1 where valor = '1000000'") == "1"; }, 60s))
        << rows() << "\n" << todays_log(base.path()) << [&] {
               std::string names;
               for (const auto& e : fs::directory_iterator(base.path() / "spool"))
                   names += e.path().filename().string() + " " + std::to_string(e.is_regular_file() ? e.file_size() : 0) + "\n";
               return names;
           }();
    EXPECT_EQ(distinct_rows(), rows());
    // Everything published more than 100 ms before the kill is there (the spool writes every 10 ms; the rest is
    // the broker's and the kernel's delivery time).
    const int sure = killed_at - 20 * per_tick;
    EXPECT_EQ(db.scalar("select count(*) from c1 where valor::int < " + std::to_string(sure)), std::to_string(sure));
    const auto first_missing =
        db.scalar("select coalesce(min(v), -1) from generate_series(0, " + std::to_string(killed_at - 1) +
                  ") v where not exists (select 1 from c1 where valor::int = v)");
    std::printf("kill -9: published %d before the kill; first value missing: %s (%.1f ms before the kill)\n",
                killed_at, first_missing.c_str(),
                first_missing == "-1" ? 0.0 : (killed_at - std::stoi(first_missing)) * 5.0 / per_tick);
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait_exit(), 0);
}

}  // namespace
}  // namespace dadosbrutos::testing
