#include "platform/mqtt_client.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/main_loop.h"
#include "platform/regex.h"
#include "support/helpers.h"
#include "support/mqtt_probe.h"
#include "support/servers.h"

namespace dadosbrutos::platform {
namespace {

using namespace std::chrono_literals;
using enum TTMSMQTTConnectionStatus;
using testing::loop_driver;
using testing::mqtt_broker;
using testing::mqtt_probe;
using testing::wait_for;

// Records every status with the thread it came on, and notices overlapping calls.
struct status_log {
    struct entry {
        TTMSMQTTConnectionStatus status;
        bool connected;
        std::thread::id thread;
    };
    mutable std::mutex mutex;
    std::vector<entry> entries;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};

    mqtt_client::status_handler handler() {
        return [this](bool connected, TTMSMQTTConnectionStatus status) {
            if (inside.fetch_add(1) != 0) overlapped = true;
            {
                std::lock_guard lock(mutex);
                entries.push_back({status, connected, std::this_thread::get_id()});
            }
            inside.fetch_sub(1);
        };
    }
    void clear() {
        std::lock_guard lock(mutex);
        entries.clear();
    }
    std::vector<entry> all() const {
        std::lock_guard lock(mutex);
        return entries;
    }
    std::vector<TTMSMQTTConnectionStatus> statuses() const {
        std::vector<TTMSMQTTConnectionStatus> out;
        for (const auto& e : all()) out.push_back(e.status);
        return out;
    }
    std::size_t count(TTMSMQTTConnectionStatus s) const {
        std::size_t n = 0;
        for (const auto& e : all()) n += e.status == s;
        return n;
    }
    bool wait_count(TTMSMQTTConnectionStatus s, std::size_t n = 1) const {
        return wait_for([&] { return count(s) >= n; });
    }
    // AConnected is true exactly for csConnected, and no two calls overlapped.
    void expect_consistent() const {
        EXPECT_FALSE(overlapped.load());
        for (const auto& e : all()) EXPECT_EQ(e.connected, e.status == csConnected);
    }
};

mqtt_client::settings plain_settings(const std::string& host, int port) {
    mqtt_client::settings s;
    s.host = host;
    s.port = port;
    return s;
}

std::shared_ptr<mqtt_client> make_client(main_loop& loop, mqtt_client::settings s, status_log& log) {
    auto client = std::make_shared<mqtt_client>(loop);
    client->configure(std::move(s));
    client->set_status_handler(log.handler());
    return client;
}

using statuses = std::vector<TTMSMQTTConnectionStatus>;

TEST(mqtt_client, ConnackCodesMapToStatuses) {
    const std::pair<int, TTMSMQTTConnectionStatus> table[] = {
        {0, csConnected},
        {1, csConnectionRejected_InvalidProtocolVersion},
        {2, csConnectionRejected_InvalidIdentifier},
        {3, csConnectionRejected_ServerUnavailable},
        {4, csConnectionRejected_InvalidCredentials},
        {5, csConnectionRejected_ClientNotAuthorized},
        {6, csNotConnected},
        {128, csNotConnected},
    };
    for (const auto& [code, status] : table) EXPECT_EQ(connack_status(code), status) << code;
}

TEST(mqtt_client, ConnectsAndDisconnectsReportingEachStatusOnItsThread) {
    auto& broker = mqtt_broker::shared();
    loop_driver runner;
    status_log log;
    auto client = make_client(runner.loop, plain_settings(broker.host(), broker.port()), log);
    EXPECT_TRUE(platform::regex("^[A-Za-z0-9]{23}$").search(client->client_id())) << client->client_id();
    EXPECT_FALSE(client->is_connected());

    client->connect();
    ASSERT_FALSE(log.all().empty());  // csConnecting is reported before connect() returns
    EXPECT_EQ(log.all()[0].status, csConnecting);
    EXPECT_EQ(log.all()[0].thread, std::this_thread::get_id());
    ASSERT_TRUE(log.wait_count(csConnected));
    EXPECT_EQ(log.all()[1].thread, runner.id());  // the broker's answer comes on the main loop
    EXPECT_TRUE(client->is_connected());
    EXPECT_THROW(client->connect(), mqtt_error);  // already connected

    client->disconnect();
    EXPECT_EQ(log.statuses(), (statuses{csConnecting, csConnected, csNotConnected}));
    EXPECT_EQ(log.all()[2].thread, std::this_thread::get_id());
    EXPECT_FALSE(client->is_connected());
    client->disconnect();  // nothing left to end: no status
    EXPECT_EQ(log.statuses().size(), 3u);

    // A detached handler hears nothing; attached again, the next connection is reported as the first one.
    client->set_status_handler({});
    client->connect();
    ASSERT_TRUE(wait_for([&] { return client->is_connected(); }));
    client->disconnect();
    EXPECT_EQ(log.statuses().size(), 3u);
    client->set_status_handler(log.handler());
    client->connect();
    ASSERT_TRUE(log.wait_count(csConnected, 2));
    client->disconnect();
    EXPECT_EQ(log.statuses(), (statuses{csConnecting, csConnected, csNotConnected, csConnecting, csConnected,
                                        csNotConnected}));
    log.expect_consistent();
}

struct FailedAttemptCase {
    const char* name;
    std::string host;
    bool closed_port;  // else the shared broker's port
};

class mqtt_client_failed_attempt : public ::testing::TestWithParam<FailedAttemptCase> {};

TEST_P(mqtt_client_failed_attempt, IsReportedAsServerUnavailableOnTheCallingThread) {
    const auto& c = GetParam();
    const int port = c.closed_port ? testing::free_tcp_port() : mqtt_broker::shared().port();
    loop_driver runner;
    status_log log;
    auto client = make_client(runner.loop, plain_settings(c.host, port), log);

    EXPECT_NO_THROW(client->connect());
    EXPECT_EQ(log.statuses(), (statuses{csConnecting, csConnectionRejected_ServerUnavailable}));
    for (const auto& e : log.all()) EXPECT_EQ(e.thread, std::this_thread::get_id());
    EXPECT_FALSE(client->is_connected());
    EXPECT_FALSE(client->last_error().empty());
    // The attempt is over: a new one may start at once.
    EXPECT_NO_THROW(client->connect());
    EXPECT_EQ(log.count(csConnectionRejected_ServerUnavailable), 2u);
    log.expect_consistent();
}

INSTANTIATE_TEST_SUITE_P(Cases, mqtt_client_failed_attempt,
                         ::testing::Values(FailedAttemptCase{"ClosedPort", "127.0.0.1", true},
                                           FailedAttemptCase{"UnknownHost", "broker-inexistente.invalid", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(mqtt_client, NoBrokerConfiguredIsAnErrorNotAnAttempt) {
    loop_driver runner;
    status_log log;
    auto client = make_client(runner.loop, plain_settings("", mqtt_broker::shared().port()), log);
    try {
        client->connect();
        ADD_FAILURE() << "no exception";
    } catch (const mqtt_error& e) {
        EXPECT_NE(std::string(e.what()).find("Nenhum broker MQTT configurado"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(log.statuses().empty());
    // Configured afterwards, the next connect works.
    client->configure(plain_settings("127.0.0.1", mqtt_broker::shared().port()));
    client->connect();
    EXPECT_TRUE(log.wait_count(csConnected, 1));
    client->disconnect();
}

TEST(mqtt_client, BrokerRefusalsAreReportedOnTheMainLoop) {
    testing::broker_options options;
    options.allow_anonymous = false;
    options.credentials = std::make_pair(std::string("coletor"), std::string("s3nha"));
    mqtt_broker broker(options);

    struct refusal {
        std::string user, password;
        TTMSMQTTConnectionStatus expected;
    };
    // Under MQTT 3.1.1 the broker answers both a wrong password and a missing user name with CONNACK 5 (not
    // authorised), never with 4 (bad user name or password).
    const refusal cases[] = {
        {"coletor", "errada", csConnectionRejected_ClientNotAuthorized},
        {"", "", csConnectionRejected_ClientNotAuthorized},
    };
    for (const auto& r : cases) {
        SCOPED_TRACE(r.user + "/" + r.password);
        loop_driver runner;
        status_log log;
        auto s = plain_settings(broker.host(), broker.port());
        s.username = r.user;
        s.password = r.password;
        auto client = make_client(runner.loop, s, log);
        client->connect();
        ASSERT_TRUE(log.wait_count(r.expected));
        EXPECT_EQ(log.all().back().thread, runner.id());
        EXPECT_FALSE(client->is_connected());
        // The refusal is the only report of the attempt (the broker closing the socket adds nothing), and a new
        // attempt may begin as soon as it is heard.
        client->connect();
        ASSERT_TRUE(log.wait_count(r.expected, 2));
        EXPECT_EQ(log.statuses(), (statuses{csConnecting, r.expected, csConnecting, r.expected}));
        log.expect_consistent();
    }

    // The right credentials are accepted.
    loop_driver runner;
    status_log log;
    auto s = plain_settings(broker.host(), broker.port());
    s.username = "coletor";
    s.password = "s3nha";
    auto client = make_client(runner.loop, s, log);
    client->connect();
    ASSERT_TRUE(log.wait_count(csConnected));
}

TEST(mqtt_client, ConnectionLostWhenTheBrokerStops) {
    mqtt_broker broker;
    loop_driver runner;
    status_log log;
    auto client = make_client(runner.loop, plain_settings(broker.host(), broker.port()), log);
    client->connect();
    ASSERT_TRUE(log.wait_count(csConnected));

    broker.stop();
    ASSERT_TRUE(log.wait_count(csConnectionLost));
    EXPECT_FALSE(client->is_connected());
    EXPECT_THROW(client->publish("/teste/perdido", "x", 0, false), mqtt_error);

    // Reconnection is the caller's business; here from the main loop, as the package's timer does.
    broker.start();
    runner.loop.invoke([&] { client->connect(); });
    ASSERT_TRUE(log.wait_count(csConnected, 2));
    EXPECT_TRUE(client->is_connected());
    const auto all = log.all();
    ASSERT_EQ(log.statuses(), (statuses{csConnecting, csConnected, csConnectionLost, csConnecting, csConnected}));
    EXPECT_EQ(all[3].thread, runner.id());
    log.expect_consistent();
}

TEST(mqtt_client, ClientIdStaysTheSameAcrossReconnects) {
    auto& broker = mqtt_broker::shared();
    loop_driver runner;
    status_log log;
    auto client = make_client(runner.loop, plain_settings(broker.host(), broker.port()), log);
    testing::probe_options same_id;
    same_id.client_id = client->client_id();

    // A second client with the same identifier takes the session over: the broker drops ours. That happening
    // on both connections shows the identifier on the wire was the same.
    for (std::size_t round = 1; round <= 2; ++round) {
        client->connect();
        ASSERT_TRUE(log.wait_count(csConnected, round));
        {
            mqtt_probe intruder(broker, same_id);
            ASSERT_TRUE(log.wait_count(csConnectionLost, round));
        }
    }
    log.expect_consistent();
}

TEST(mqtt_client, RequestsWithoutAConnectionThrow) {
    loop_driver runner;
    auto client = std::make_shared<mqtt_client>(runner.loop);
    const std::vector<std::string> topics{"/IoT/+/DADOS"};
    const std::function<void()> requests[] = {
        [&] { client->subscribe(topics); },
        [&] { client->unsubscribe(topics); },
        [&] { client->publish("/IoT/SRV/DADOSBRUTOS", "0", 0, true); },
    };
    for (const auto& request : requests) {
        try {
            request();
            ADD_FAILURE() << "no exception";
        } catch (const mqtt_error& e) {
            EXPECT_NE(std::string(e.what()).find("não conectado"), std::string::npos) << e.what();
        }
    }
}

TEST(mqtt_client, DeliversPublishesOnTheMainLoopInOrder) {
    auto& broker = mqtt_broker::shared();
    loop_driver runner;
    status_log log;
    auto client = make_client(runner.loop, plain_settings(broker.host(), broker.port()), log);

    struct received {
        std::string topic, payload;
    };
    std::mutex mutex;
    std::vector<received> got;
    std::atomic<bool> off_loop{false};
    client->set_publish_handler([&](std::string_view topic, std::string_view payload) {
        if (std::this_thread::get_id() != runner.id()) off_loop = true;
        std::lock_guard lock(mutex);
        got.push_back({std::string(topic), std::string(payload)});
    });
    auto count = [&] {
        std::lock_guard lock(mutex);
        return got.size();
    };
    auto last_payload = [&] {
        std::lock_guard lock(mutex);
        return got.empty() ? std::string() : got.back().payload;
    };

    client->connect();
    ASSERT_TRUE(log.wait_count(csConnected));
    const std::string a = "/teste/mqtt_client/a", b = "/teste/mqtt_client/b";
    const std::vector<std::string> both{a, b};
    client->subscribe(both);  // one request for the list
    // The subscription is in force once a message sent after it arrives.
    mqtt_probe probe(broker);
    ASSERT_TRUE(wait_for([&] {
        probe.publish(b, "pronto");
        return count() > 0;
    }, 10s));
    // Messages from one publisher keep their order: once this one arrives, no "pronto" is still on its way.
    probe.publish(b, "marca");
    ASSERT_TRUE(wait_for([&] { return last_payload() == "marca"; }));
    {
        std::lock_guard lock(mutex);
        got.clear();
    }

    constexpr int total = 10000;
    for (int i = 0; i < total; ++i) probe.publish(a, std::to_string(i));
    probe.publish(b, "fim");
    ASSERT_TRUE(wait_for([&] { return last_payload() == "fim"; }, 30s)) << count() << " received";
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(got.size(), std::size_t(total) + 1);
        for (int i = 0; i < total; ++i) {
            ASSERT_EQ(got[i].topic, a);
            ASSERT_EQ(got[i].payload, std::to_string(i));
        }
        got.clear();
    }
    EXPECT_FALSE(off_loop.load());

    // Unsubscribed from a (together with a topic never subscribed), only b still arrives.
    const std::vector<std::string> drop{a, "/teste/mqtt_client/nunca"};
    client->unsubscribe(drop);
    // The broker handles one connection's packets in order: once our own "sincronia" comes back, the
    // unsubscription is in force.
    client->publish(b, "sincronia", 0, false);
    ASSERT_TRUE(wait_for([&] { return last_payload() == "sincronia"; }));
    probe.publish(a, "depois");
    probe.publish(b, "fim2");
    ASSERT_TRUE(wait_for([&] { return last_payload() == "fim2"; }));
    EXPECT_EQ(count(), 2u);

    // What the client publishes reaches the broker, retained when asked.
    const std::string out = "/teste/mqtt_client/saida";
    client->publish(out, "olá|1", 0, true);
    mqtt_probe late(broker);
    late.subscribe(out);
    ASSERT_TRUE(late.wait_for_message_on(out));
    EXPECT_EQ(late.messages_on(out).front().payload, "olá|1");
    EXPECT_TRUE(late.messages_on(out).front().retain);
    late.publish(out, "", 0, true);
    log.expect_consistent();
}

// A handler that waits on the main loop lets the loop run other work meanwhile, including the next delivery:
// that delivery must wait for the running one, so nothing overlaps and the order holds.
TEST(mqtt_client, HandlersThatWaitOnTheLoopKeepTheOrder) {
    mqtt_broker broker;
    loop_driver runner;
    status_log log;
    auto client = make_client(runner.loop, plain_settings(broker.host(), broker.port()), log);
    mqtt_client* const raw = client.get();

    std::vector<int> got;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    client->set_publish_handler([&](std::string_view, std::string_view payload) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        const int n = std::stoi(std::string(payload));
        got.push_back(n);
        if (n % 500 == 0) runner.loop.pause(20ms);  // more messages arrive and are posted meanwhile
        if (n == 7) {
            inside.fetch_sub(1);
            throw std::runtime_error("falha de teste");  // logged; the next messages still come
        }
        inside.fetch_sub(1);
    });
    client->connect();
    ASSERT_TRUE(log.wait_count(csConnected));
    const std::vector<std::string> topic{"/teste/mqtt_client/espera"};
    client->subscribe(topic);
    mqtt_probe probe(broker);
    ASSERT_TRUE(wait_for([&] {
        probe.publish(topic[0], "-1");
        return runner.loop.invoke([&] { return !got.empty(); });
    }));
    probe.publish(topic[0], "-2");
    ASSERT_TRUE(wait_for([&] { return runner.loop.invoke([&] { return got.back() == -2; }); }));
    runner.loop.invoke([&] { got.clear(); });

    constexpr int total = 3000;
    for (int i = 0; i < total; ++i) probe.publish(topic[0], std::to_string(i));
    ASSERT_TRUE(wait_for([&] { return runner.loop.invoke([&] { return !got.empty() && got.back() == total - 1; }); },
                         30s));
    runner.loop.invoke([&] {
        ASSERT_EQ(got.size(), std::size_t(total));
        for (int i = 0; i < total; ++i) ASSERT_EQ(got[i], i);
    });
    EXPECT_FALSE(overlapped.load());

    // The status handler, run on the loop for csConnected, waits there while the connection is lost: the
    // loss is delivered after it returns, not inside it.
    client->disconnect();
    log.clear();
    std::atomic<bool> in_handler{false}, nested{false};
    client->set_status_handler([&, handler = log.handler()](bool connected, TTMSMQTTConnectionStatus status) {
        if (in_handler.exchange(true)) nested = true;
        handler(connected, status);
        if (status == csConnected) {
            broker.stop();
            runner.loop.wait_until([&] { return !raw->last_error().empty(); }, 10s);  // set just before the post
            runner.loop.pause(100ms);
        }
        in_handler = false;
    });
    client->connect();
    ASSERT_TRUE(log.wait_count(csConnectionLost));
    EXPECT_FALSE(nested.load());
    EXPECT_EQ(log.statuses(), (statuses{csConnecting, csConnected, csConnectionLost}));
    log.expect_consistent();
}

TEST(mqtt_client, WillIsPublishedWhenTheProcessEndsWithoutDisconnecting) {
    auto& broker = mqtt_broker::shared();
    const std::string topic = "/teste/mqtt_client/will";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Connect with the will, wait for the broker's answer and end without a DISCONNECT.
        main_loop loop;
        auto client = std::make_shared<mqtt_client>(loop);
        auto s = plain_settings(broker.host(), broker.port());
        s.will_topic = topic;
        s.will_payload = "0";
        client->configure(s);
        client->connect();
        const bool connected = wait_for([&] { return client->is_connected(); });
        ::_exit(connected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not connect";

    mqtt_probe probe(broker);
    probe.subscribe(topic);
    ASSERT_TRUE(probe.wait_for_message_on(topic));
    const auto will = probe.messages_on(topic).front();
    EXPECT_EQ(will.payload, "0");
    EXPECT_TRUE(will.retain);
    probe.publish(topic, "", 0, true);
}

// A throwaway CA and a server certificate for the name "localhost" only, so that "127.0.0.1" is a host that
// reaches the broker but does not match its certificate.
struct tls_material {
    testing::temp_dir dir;
    std::filesystem::path ca, cert, key;

    tls_material() {
        const auto p = dir.path();
        ca = p / "ca.crt";
        cert = p / "server.crt";
        key = p / "server.key";
        std::ofstream(p / "server.ext") << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                           "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n";
        const std::string q = "'" + p.string() + "/";
        const std::string script =
            "cd " + q + "' && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.crt "
            "-days 2 -subj '/CN=Teste CA' -addext basicConstraints=critical,CA:TRUE "
            "-addext keyUsage=critical,keyCertSign,cRLSign && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
            "-out server.csr -subj '/CN=localhost' && "
            "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 "
            "-extfile server.ext && chmod 0644 ca.crt server.crt server.key";
        const std::string command = "(" + script + ") > " + q + "openssl.log' 2>&1";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed, see " + p.string());
    }
};

TEST(mqtt_client, TlsVerifiesTheBrokersCertificateAndName) {
    tls_material tls;
    const int tls_port = testing::free_tcp_port();
    testing::broker_options options;
    options.extra_config = {"listener " + std::to_string(tls_port) + " 127.0.0.1", "cafile " + tls.ca.string(),
                            "certfile " + tls.cert.string(), "keyfile " + tls.key.string()};
    mqtt_broker broker(options);

    struct tls_case {
        const char* what;
        std::string host;
        bool with_ca;
        bool insecure;
        TTMSMQTTConnectionStatus expected;
    };
    // A refused certificate ends the connection before the broker answers: reported as an attempt that failed.
    const tls_case cases[] = {
        {"matching name, own CA", "localhost", true, false, csConnected},
        {"name not in the certificate", "127.0.0.1", true, false, csConnectionRejected_ServerUnavailable},
        {"CA not in the system store", "localhost", false, false, csConnectionRejected_ServerUnavailable},
        {"verification off", "127.0.0.1", false, true, csConnected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        loop_driver runner;
        status_log log;
        auto s = plain_settings(c.host, tls_port);
        s.use_ssl = true;
        s.ca_file = c.with_ca ? tls.ca.string() : std::string();
        s.tls_insecure = c.insecure;
        auto client = make_client(runner.loop, s, log);
        client->connect();
        ASSERT_TRUE(log.wait_count(c.expected));
        EXPECT_EQ(log.statuses(), (statuses{csConnecting, c.expected}));
        EXPECT_EQ(client->is_connected(), c.expected == csConnected);
        log.expect_consistent();
    }
}

// Subscribes the client to topic and waits until a message published after the subscription comes back; the
// handlers see it, so a test clears what it recorded afterwards.
void subscribe_and_sync(mqtt_client& client, mqtt_probe& probe, const std::string& topic,
                        const std::function<bool()>& arrived) {
    const std::vector<std::string> filter{topic};
    client.subscribe(filter);
    ASSERT_TRUE(wait_for([&] {
        probe.publish(topic, "pronto");
        return arrived();
    }));
}

// A payload over the bound reaches the loop as its topic and size, in its place among the others; one at the bound
// is delivered whole.
TEST(mqtt_client, LargerPayloadsAreRefusedInOrderWithTheirSize) {
    auto& broker = mqtt_broker::shared();
    loop_driver runner;
    status_log log;
    auto s = plain_settings(broker.host(), broker.port());
    s.max_message_bytes = 1000;
    auto client = make_client(runner.loop, s, log);
    std::vector<std::string> seen;  // loop thread only
    client->set_publish_handler([&](std::string_view, std::string_view payload) {
        seen.push_back("ok " + std::to_string(payload.size()) + (payload.find_first_not_of('x') == payload.npos ? "" : " !"));
    });
    client->set_oversize_handler([&](std::string_view topic, std::size_t bytes) {
        seen.push_back(std::string(topic) + " " + std::to_string(bytes));
    });
    client->connect();
    ASSERT_TRUE(log.wait_count(csConnected));
    mqtt_probe probe(broker);
    const std::string topic = "/teste/mqtt_client/grande";
    subscribe_and_sync(*client, probe, topic, [&] { return runner.loop.invoke([&] { return !seen.empty(); }); });
    probe.publish(topic, "fim");
    ASSERT_TRUE(wait_for([&] { return runner.loop.invoke([&] { return seen.back() == "ok 3 !"; }); }));
    runner.loop.invoke([&] { seen.clear(); });

    for (const std::size_t size : {999, 1000, 1001, 5 << 20, 0})
        probe.publish(topic, std::string(size, 'x'));
    ASSERT_TRUE(wait_for([&] { return runner.loop.invoke([&] { return seen.size() >= 5; }); }));
    runner.loop.invoke([&] {
        EXPECT_EQ(seen, (std::vector<std::string>{"ok 999", "ok 1000", topic + " 1001", topic + " 5242880", "ok 0"}));
    });
    client->disconnect();
}

// A main loop that does not take what arrives (here: blocked) makes the network thread stop reading once the
// queue holds its bound; the broker keeps the rest, and once the loop turns again every message arrives, in order.
TEST(mqtt_client, StopsReadingWhileTheLoopHasNotTakenWhatArrived) {
    testing::broker_options options;
    options.extra_config = {"max_queued_messages 0"};  // the broker holds every QoS 0 message
    mqtt_broker broker(options);
    loop_driver runner;
    status_log log;
    auto s = plain_settings(broker.host(), broker.port());
    s.max_message_bytes = 4096;
    s.max_queued_bytes = 64 << 10;
    auto client = make_client(runner.loop, s, log);
    std::vector<std::string> got;  // loop thread only
    client->set_publish_handler([&](std::string_view, std::string_view payload) { got.emplace_back(payload); });
    client->connect();
    ASSERT_TRUE(log.wait_count(csConnected));
    mqtt_probe probe(broker);
    const std::string topic = "/teste/mqtt_client/cheia";
    subscribe_and_sync(*client, probe, topic, [&] { return runner.loop.invoke([&] { return !got.empty(); }); });
    probe.publish(topic, "marca");
    ASSERT_TRUE(wait_for([&] { return runner.loop.invoke([&] { return got.back() == "marca"; }); }));
    runner.loop.invoke([&] { got.clear(); });

    std::promise<void> release;
    struct releaser {
        std::promise<void>& p;
        bool done = false;
        void operator()() {
            if (!done) p.set_value();
            done = true;
        }
        ~releaser() { (*this)(); }
    } open_loop{release};
    runner.loop.post([f = release.get_future().share()] { f.wait(); });

    constexpr int total = 2000;  // 4 MB: sixty times the bound
    std::string payload(2000, 'p');
    for (int i = 0; i < total; ++i) {
        payload.replace(0, 4, std::to_string(1000 + i));
        probe.publish(topic, payload);
    }
    probe.publish(topic, "fim");
    ASSERT_TRUE(wait_for([&] { return client->reading_pauses() >= 1; }));
    EXPECT_LE(client->queued_bytes(), s.max_queued_bytes + topic.size() + 4096 + 64);

    open_loop();
    ASSERT_TRUE(wait_for([&] { return runner.loop.invoke([&] { return !got.empty() && got.back() == "fim"; }); }, 30s));
    runner.loop.invoke([&] {
        ASSERT_EQ(got.size(), std::size_t(total) + 1);
        for (int i = 0; i < total; ++i) ASSERT_EQ(got[std::size_t(i)].substr(0, 4), std::to_string(1000 + i));
    });
    EXPECT_TRUE(client->is_connected());
    client->disconnect();
    log.expect_consistent();
}

TEST(mqtt_client, UnreadableCaFileIsAMisconfiguration) {
    loop_driver runner;
    status_log log;
    auto s = plain_settings("localhost", 8883);
    s.use_ssl = true;
    s.ca_file = "/nao/existe/ca.crt";
    auto client = make_client(runner.loop, s, log);
    EXPECT_THROW(client->connect(), mqtt_error);
    EXPECT_TRUE(log.statuses().empty());  // nothing was attempted
}

}  // namespace
}  // namespace dadosbrutos::platform
