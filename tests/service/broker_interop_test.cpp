// The real executable against brokers that others wrote, mosquitto and aedes: QoS 1 into a persistent session while
// the connection, the broker or the process fails, counted row by row against what was published.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "service/executable_harness.h"
#include "support/mqtt_probe.h"
#include "support/mqtt_relay.h"

namespace dadosbrutos::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Two sensors into one table: one with a new value in every message (each value's rows tell lost or stored twice),
// one with the same payload in every message (only the number of its rows tells).
constexpr std::string_view kUniqueSensor = "M0012";
constexpr std::string_view kRepeatSensor = "M0077";
constexpr std::string_view kRepeatPayload = "1";
// Every tick, this many messages, the two sensors in turn: 1,000 a second.
constexpr int kPerTick = 10;
constexpr auto kTick = 10ms;

enum class broker_kind { mosquitto, aedes };

enum class fault { relay_cuts, broker_restart, broker_rewind, service_kill, service_stop_then_cut };

struct interop_case {
    const char* name;
    fault what;
    const char* not_on_aedes = nullptr;  // why aedes cannot take this case
};

// Test names say them; these tell gtest's failure lines.
void PrintTo(broker_kind k, std::ostream* os) { *os << (k == broker_kind::aedes ? "aedes" : "mosquitto"); }
void PrintTo(const interop_case& c, std::ostream* os) { *os << c.name; }

std::string topic_of(std::string_view sensor) { return "/IoT/" + std::string(sensor) + "/C1"; }

// Sorted values as runs ("3-7 12 20-31"), each value once, the first few dozen runs.
std::string runs(std::vector<int> values) {
    values.erase(std::unique(values.begin(), values.end()), values.end());
    std::string out;
    int shown = 0;
    for (std::size_t i = 0; i < values.size() && shown < 40; ++shown) {
        std::size_t j = i;
        while (j + 1 < values.size() && values[j + 1] == values[j] + 1) ++j;
        out += std::to_string(values[i]);
        if (j > i) out.append(1, '-').append(std::to_string(values[j]));  // ("-" + string trips a false -Wrestrict)
        out += ' ';
        i = j + 1;
    }
    return out;
}

// A message as published, to publish it again.
struct published_message {
    std::string topic, payload;
};

// The identity of a file that is replaced whole at every save: its inode and its modification time.
std::pair<ino_t, std::int64_t> file_version(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {0, 0};
    return {st.st_ino, std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

class BrokerInterop : public ::testing::TestWithParam<std::tuple<broker_kind, interop_case>> {
protected:
    void SetUp() override {
        const auto& [kind, c] = GetParam();
        if (kind == broker_kind::aedes) {
            if (c.not_on_aedes != nullptr) GTEST_SKIP() << c.not_on_aedes;
            if (const std::string why = aedes_broker::unavailable(); !why.empty()) GTEST_SKIP() << why;
            broker = std::make_unique<aedes_broker>();
        } else {
            broker_options o;
            // Sessions and what they hold survive a restart (saved every second as well), and what comes while
            // the service is away has room to wait for it.
            o.extra_config = {"persistence true", "autosave_interval 1", "max_queued_messages 100000"};
            broker = std::make_unique<mqtt_broker>(o);
        }
        db.reset_database();
        relay = std::make_unique<mqtt_relay>(broker->port());
        status = std::make_unique<mqtt_probe>(*broker);
        status->subscribe("/IoT/SRV/DADOSBRUTOS");
        publisher = std::make_unique<mqtt_probe>(*broker);
        write_conf_json(base.path(), relay->port(), db.port());
        std::ofstream(base.path() / "config" / "TCncDadosBruto.ini")
            << "[Geral]\r\nEsperaGravacaoMs=1000\r\nComandoReinicio=true\r\nPortaMetricas=0\r\nSessaoPersistente=1\r\n";
    }

    void start_service() {
        status->clear();
        service = std::make_unique<child_process>(
            std::vector<std::string>{},
            std::vector<std::string>{"DADOSBRUTOS_HOME=" + base.path().string(), "COMPUTERNAME=PC01"});
    }
    // The service announced itself since the status record was last cleared: a live message, not the retained one
    // that a subscription made again after a broker restart brings.
    bool announced() const {
        return status->wait_for_message([](const auto& m) { return m.payload == "1PC01" && !m.retain; }, 0ms);
    }

    void send(const std::string& topic, const std::string& payload) {
        publisher->publish(topic, payload, 1);  // returns once the broker acknowledged it
        ++published;
        if (topic == topic_of(kRepeatSensor)) {
            ++repeats_published;
        } else {
            ++unique_published[payload];
        }
        if (recording) recorded.push_back({topic, payload});
    }
    std::string next_unique() {
        std::string v = std::to_string(next_value++);
        return v.insert(0, v.size() < 6 ? 6 - v.size() : 0, '0');
    }
    void pace() {
        const auto now = std::chrono::steady_clock::now();
        next_tick = next_tick + kTick < now - 100ms ? now : next_tick + kTick;  // no burst after a slow step
        std::this_thread::sleep_until(next_tick);  // pacing the load, not waiting for a result
    }
    void tick() {
        for (int i = 0; i < kPerTick; ++i) {
            if (i % 2 == 0) {
                send(topic_of(kUniqueSensor), next_unique());
            } else {
                send(topic_of(kRepeatSensor), std::string(kRepeatPayload));
            }
        }
        pace();
    }
    void load_for(std::chrono::milliseconds d) {
        for (std::chrono::milliseconds t{0}; t < d; t += kTick) tick();
    }
    // Load goes on until `ready` holds, at most `bound`.
    bool load_until(const std::function<bool()>& ready, std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!ready()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            tick();
        }
        return true;
    }
    // The same messages again, in their order, at the same pace.
    void replay(const std::vector<published_message>& messages) {
        for (std::size_t i = 0; i < messages.size(); ++i) {
            send(messages[i].topic, messages[i].payload);
            if ((i + 1) % kPerTick == 0) pace();
        }
    }

    long rows() const { return std::stol(db.scalar("select count(*) from c1")); }
    bool all_stored(std::chrono::milliseconds bound) {
        return wait_for([&] { return rows() >= published; }, bound);
    }
    // The broker saved its state `times` more times (each save replaces its file).
    bool saved(const fs::path& file, int times) {
        auto last = file_version(file);
        int seen = 0;
        return wait_for(
            [&] {
                const auto now = file_version(file);
                if (now != last) {
                    last = now;
                    ++seen;
                }
                return seen >= times;
            },
            15s);
    }

    // The service's log lines that hold `fragment`.
    std::string log_lines_with(const std::string& fragment) const {
        std::istringstream log(todays_log(base.path()));
        std::string out;
        for (std::string line; std::getline(log, line);)
            if (line.find(fragment) != std::string::npos) out += line + "\n";
        return out;
    }
    std::string broker_log() const {
        const bool aedes = std::get<0>(GetParam()) == broker_kind::aedes;
        const std::string log = read_file(broker->folder() / (aedes ? "aedes.out" : "mosquitto.log"));
        return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
    }
    std::string diagnosis() const {
        return "service log (connections, sessions):\n" + log_lines_with("onex") + log_lines_with("sessão") +
               "broker log:\n" + broker_log();
    }

    pg_server& db = pg_server::shared();
    temp_dir base;
    std::unique_ptr<broker_process> broker;
    std::unique_ptr<mqtt_relay> relay;  // the service's way to the broker
    std::unique_ptr<mqtt_probe> status;
    std::unique_ptr<mqtt_probe> publisher;

    long published = 0;
    std::map<std::string, long> unique_published;  // value, times published
    long repeats_published = 0;
    int next_value = 0;
    bool recording = false;
    std::vector<published_message> recorded;
    std::chrono::steady_clock::time_point next_tick = std::chrono::steady_clock::now();

    std::unique_ptr<child_process> service;  // last: killed first
};

// Every value published is stored once, and the repeated payload as often as it was published, whatever fails in
// between. Prints the figures of the run in one line.
TEST_P(BrokerInterop, EveryQos1MessageIsStoredOnce) {
    const auto& [kind, c] = GetParam();
    start_service();
    // No load before the service's first session exists: the broker keeps nothing for a session it does not know.
    ASSERT_TRUE(wait_for([&] { return announced(); }, 30s)) << service->output();
    load_for(1s);
    // Acknowledgements lost on the way for a moment, as on a connection about to die: QoS 1 messages are in flight
    // when the fault comes, and the broker sends them again.
    const auto lose_acks_for_a_moment = [&] {
        relay->drop_acks_on_open_connections();
        load_for(200ms);
    };
    const auto back = [&] { return load_until([&] { return announced(); }, 30s); };
    switch (c.what) {
        case fault::relay_cuts:
            // The first cut in a steady flow; the next ones as soon as the service is back, while the broker hands
            // over what it kept for the session meanwhile.
            for (int cut = 0; cut < 3; ++cut) {
                lose_acks_for_a_moment();
                status->clear();
                relay->cut_open_connections();
                ASSERT_TRUE(back()) << "cut " << cut << "\n" << diagnosis();
            }
            break;
        case fault::broker_restart:
            lose_acks_for_a_moment();
            status->clear();
            broker->restart();  // mosquitto saves its sessions on the way out
            ASSERT_TRUE(publisher->wait_connected(15s));
            ASSERT_TRUE(back()) << diagnosis();
            break;
        case fault::broker_rewind: {
            // A saved state of the broker while nothing is in flight, then more messages flow and the broker dies
            // (kill -9) and comes back from that older save: it numbers its messages from where the save left off,
            // so the identifiers it gives the messages published now are those it gave the ones that followed the
            // save. The same payloads follow again, in the same order: new messages, to be stored again.
            ASSERT_TRUE(all_stored(30s)) << rows() << " of " << published;
            const fs::path saved_state = broker->folder() / "mosquitto.db";
            ASSERT_TRUE(saved(saved_state, 2)) << "no save of " << saved_state;  // the second began after the wait
            const fs::path older = base.path() / "mosquitto.db.older";
            fs::copy_file(saved_state, older);
            recording = true;
            load_for(500ms);  // fewer messages than the service remembers for its redelivery check
            recording = false;
            ASSERT_TRUE(all_stored(30s)) << rows() << " of " << published;
            broker->kill();
            fs::copy_file(older, saved_state, fs::copy_options::overwrite_existing);  // keeps the file's owner
            status->clear();
            broker->start();
            ASSERT_TRUE(publisher->wait_connected(15s));
            replay(recorded);
            ASSERT_TRUE(back()) << diagnosis();
            break;
        }
        case fault::service_kill:
            lose_acks_for_a_moment();
            service->signal(SIGKILL);
            ASSERT_EQ(service->wait_exit(), 128 + SIGKILL);
            start_service();
            ASSERT_TRUE(back()) << service->output() << diagnosis();
            break;
        case fault::service_stop_then_cut:
            // Frozen while the broker goes on sending, then its connection dies under it: it takes what its socket
            // held when it goes on, but none of that is acknowledged any more.
            service->signal(SIGSTOP);
            load_for(1500ms);
            status->clear();
            relay->cut_open_connections();
            service->signal(SIGCONT);
            ASSERT_TRUE(back()) << diagnosis();
            break;
    }
    load_for(500ms);
    // The last value published is stored after everything before it: the broker sends a session's messages in
    // order, what it sends again first, and the service stores them in that order.
    const std::string last = next_unique();
    send(topic_of(kUniqueSensor), last);
    const std::string last_rows = "select count(*) from c1 where valor = '" + last + "'";
    EXPECT_TRUE(wait_for([&] { return db.scalar(last_rows) != "0"; }, 60s))
        << rows() << " rows of " << published << "\n" << diagnosis();

    // Rows against what was published: each unique value's own, and for the repeated payload only the total (a
    // loss and a double of it cancel out there).
    std::map<std::string, long> stored;
    for (const auto& row :
         db.query("select valor, count(*) from c1 where sensor = '" + std::string(kUniqueSensor) + "' group by valor"))
        stored[row[0]] = std::stol(row[1]);
    std::vector<int> missing, doubled;  // a value once per row too few, or too many
    long unique_stored = 0;
    for (const auto& [value, times] : unique_published) {
        const long got = stored[value];
        unique_stored += got;
        for (long i = got; i < times; ++i) missing.push_back(std::stoi(value));
        for (long i = times; i < got; ++i) doubled.push_back(std::stoi(value));
    }
    const long unique_lost = long(missing.size()), unique_doubled = long(doubled.size());
    const long repeats_stored =
        std::stol(db.scalar("select count(*) from c1 where sensor = '" + std::string(kRepeatSensor) + "'"));
    const long repeats_lost = std::max(0L, repeats_published - repeats_stored);
    const long repeats_doubled = std::max(0L, repeats_stored - repeats_published);
    std::printf("broker interop %s %s: published %ld (%ld unique + %ld repeated), stored %ld (%ld + %ld), lost %ld "
                "(%ld + %ld), stored twice %ld (%ld + %ld)\n",
                broker->name(), c.name, published, published - repeats_published, repeats_published,
                unique_stored + repeats_stored, unique_stored, repeats_stored, unique_lost + repeats_lost,
                unique_lost, repeats_lost, unique_doubled + repeats_doubled, unique_doubled, repeats_doubled);
    std::fflush(stdout);
    // aedes sends again without DUP, so its resends are stored twice; and it numbers every connection from a random
    // identifier without skipping those still unacknowledged, so that an acknowledgement of a new message clears an
    // older one it holds under the same identifier, which it then never sends again. Its figures are printed (the
    // README gives them); the service's promises are checked where the broker keeps its side.
    if (kind == broker_kind::aedes) return;
    const std::string dropped = log_lines_with("entregou de novo");
    EXPECT_EQ(unique_lost + repeats_lost, 0) << "unique values lost: " << runs(missing) << "\n"
                                             << "dropped as sent again:\n" << dropped;
    EXPECT_EQ(unique_doubled + repeats_doubled, 0) << "unique values stored twice: " << runs(doubled) << "\n"
                                                   << "dropped as sent again:\n" << dropped;
}

constexpr interop_case kCases[] = {
    {"RelayCuts", fault::relay_cuts},
    {"BrokerRestart", fault::broker_restart,
     "aedes keeps its sessions in memory: a restart forgets the service's session and what was queued for it"},
    {"BrokerRestartFromOlderSave", fault::broker_rewind, "only mosquitto saves its state to a file"},
    {"ServiceKill9", fault::service_kill},
    {"ServiceStoppedThenCut", fault::service_stop_then_cut},
};

INSTANTIATE_TEST_SUITE_P(Brokers, BrokerInterop,
                         ::testing::Combine(::testing::Values(broker_kind::mosquitto, broker_kind::aedes),
                                            ::testing::ValuesIn(kCases)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == broker_kind::aedes ? "Aedes"
                                                                                              : "Mosquitto") +
                                    "_" + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace dadosbrutos::testing
