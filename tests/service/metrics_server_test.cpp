/*
 * Tests metrics_server over real HTTP on loopback. The fixture registers one counter in a registry
 * and starts the server on a free port. The server gets liveness and readiness callbacks that read
 * fixture fields under a mutex. Between requests, tests change those fields or make the callbacks
 * throw, so each answer shows the state at the moment of the request. A separate test checks
 * loop_heartbeat's silence threshold against fixed time points, with no real waiting.
 */
#include "service/metrics_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "support/servers.h"

namespace {

using namespace std::chrono_literals;
using dadosbrutos::health_status;
using dadosbrutos::loop_heartbeat;
using dadosbrutos::metrics_server;
using dadosbrutos::testing::free_tcp_port;

class MetricsServer : public ::testing::Test {
protected:
    void SetUp() override {
        // add_counter hands back a reference owned by the registry; the fixture keeps its address
        // so tests can increment it while the server renders the same registry.
        mensagens_ = &registry_.add_counter("dadosbrutos_mensagens_total", "Mensagens recebidas.");
        server_ = std::make_unique<metrics_server>(
            registry_, [this] { return get(vivo_); }, [this] { return get(pronto_); });
        port_ = free_tcp_port();
        server_->start("127.0.0.1", port_);
    }

    // When throw_ is set the callback throws instead of answering; the cases expect a 503 whose
    // reason is "falha na verificação: " followed by the exception text.
    health_status get(const health_status& h) {
        std::lock_guard lock(mutex_);
        if (throw_) throw std::runtime_error("banco travado");
        return h;
    }
    void set(health_status& h, health_status v) {
        std::lock_guard lock(mutex_);
        h = std::move(v);
    }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        // A 10 s read timeout bounds a hung request instead of blocking the whole test run.
        c.set_read_timeout(10, 0);
        return c;
    }

    dadosbrutos::metrics::registry registry_;
    dadosbrutos::metrics::counter* mensagens_ = nullptr;
    std::mutex mutex_;
    health_status vivo_;
    health_status pronto_;
    // Read only inside get under mutex_, so tests also take the lock to change it.
    bool throw_ = false;
    int port_ = 0;
    // Declared last, so it is destroyed first, before the registry and the fields its callbacks
    // capture through this.
    std::unique_ptr<metrics_server> server_;
};

TEST_F(MetricsServer, MetricsServesTheRegistryAsItIsNow) {
    auto c = client();
    mensagens_->inc(41);
    // Two rounds show the body is rendered per request: round 0 expects 41, and after the
    // increment at the end of the round, round 1 expects 42.
    for (int round = 0; round < 2; ++round) {
        auto res = c.Get("/metrics");
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        EXPECT_EQ(res->body, registry_.render());
        // The newline before the name and the space after it anchor the match, so only the whole
        // metric line with exactly that value passes.
        EXPECT_NE(res->body.find("\ndadosbrutos_mensagens_total " + std::to_string(41 + round) + "\n"),
                  std::string::npos)
            << res->body;
        mensagens_->inc();
    }
}

TEST_F(MetricsServer, ChecksAnswerForAPerson) {
    struct Case {
        const char* path;
        health_status vivo;
        health_status pronto;
        bool throws;
        int status;
        std::string body;
    };
    // A healthy /livez answers a plain "ok" even while readiness fails. /readyz always answers
    // JSON. Quotes and newlines in the reason are escaped, and the invalid byte comes back as the
    // replacement character.
    const Case cases[] = {
        {"/livez", {}, {false, "x"}, false, 200, "ok"},
        {"/livez", {false, "laço principal parado há 42 s"}, {}, false, 503,
         R"({"vivo":false,"motivo":"laço principal parado há 42 s"})"},
        {"/readyz", {}, {}, false, 200, R"({"pronto":true})"},
        {"/readyz", {}, {false, "broker desconectado"}, false, 503,
         R"({"pronto":false,"motivo":"broker desconectado"})"},
        {"/readyz", {}, {false, "texto \"com\" aspas\n"}, false, 503,
         R"({"pronto":false,"motivo":"texto \"com\" aspas\n"})"},
        {"/readyz", {}, {false, "inválido \xff"}, false, 503, R"({"pronto":false,"motivo":"inválido �"})"},
        {"/readyz", {}, {}, true, 503, R"({"pronto":false,"motivo":"falha na verificação: banco travado"})"},
        {"/livez", {}, {}, true, 503, R"({"vivo":false,"motivo":"falha na verificação: banco travado"})"},
    };
    auto c = client();
    for (const auto& k : cases) {
        set(vivo_, k.vivo);
        set(pronto_, k.pronto);
        {
            std::lock_guard lock(mutex_);
            throw_ = k.throws;
        }
        auto res = c.Get(k.path);
        ASSERT_TRUE(res) << k.path;
        EXPECT_EQ(res->status, k.status) << k.body;
        EXPECT_EQ(res->body, k.body);
        // The healthy /livez answer is plain text, so the JSON content type is checked only on 503
        // answers and on every /readyz answer.
        if (k.status == 503 || k.path == std::string("/readyz")) {
            EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8") << k.body;
        }
    }
}

TEST_F(MetricsServer, ServesNothingElse) {
    struct Case {
        const char* method;
        const char* path;
        int status;
    };
    // Only exact paths match: a trailing slash or extra segment gives 404, while a query string is
    // ignored. An unknown path is 404 whatever the method. A known path with a method other than
    // GET or HEAD is 405.
    const Case cases[] = {
        {"GET", "/", 404},         {"GET", "/metricsx", 404},  {"GET", "/metrics/", 404},
        {"GET", "/readyz/x", 404}, {"POST", "/outra", 404},    {"POST", "/metrics", 405},
        {"PUT", "/livez", 405},    {"DELETE", "/readyz", 405}, {"OPTIONS", "/metrics", 405},
        {"HEAD", "/metrics", 200}, {"GET", "/metrics?x=1", 200},
    };
    auto c = client();
    for (const auto& k : cases) {
        httplib::Request req;
        req.method = k.method;
        req.path = k.path;
        if (req.method == "POST" || req.method == "PUT") req.body.push_back('x');  // a body, as such requests carry
        httplib::Response res;
        httplib::Error err = httplib::Error::Success;
        ASSERT_TRUE(c.send(req, res, err)) << k.method << " " << k.path << ": " << httplib::to_string(err);
        EXPECT_EQ(res.status, k.status) << k.method << " " << k.path;
        if (k.status == 405) {
            EXPECT_EQ(res.get_header_value("Allow"), "GET, HEAD") << k.method << " " << k.path;
        }
    }
}

TEST_F(MetricsServer, PortInUseIsReportedAndTheFirstServerGoesOn) {
    // Empty callbacks are enough here, since this server is never meant to serve.
    metrics_server second(registry_, {}, {});
    try {
        second.start("127.0.0.1", port_);
        FAIL() << "bound a port in use";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Não foi possível abrir o servidor de métricas em 127.0.0.1:" + std::to_string(port_));
    }
    // stop after a failed start must be harmless, and the same object must still reject port 0 and
    // a host that cannot be resolved.
    second.stop();
    EXPECT_THROW(second.start("127.0.0.1", 0), std::runtime_error);
    EXPECT_THROW(second.start("endereço inexistente", free_tcp_port()), std::runtime_error);

    // The first server keeps answering after all of the second one's failed starts.
    auto res = client().Get("/livez");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST_F(MetricsServer, StopEndsServingAndFreesThePort) {
    server_->stop();
    // A second stop must be a no-op.
    server_->stop();
    auto c = client();
    // A short connection timeout makes the expected failed connect end quickly.
    c.set_connection_timeout(2, 0);
    EXPECT_FALSE(c.Get("/livez"));

    // Binding the same port right after stop shows that the socket was released.
    metrics_server again(registry_, {}, {});
    again.start("127.0.0.1", port_);
    auto res = client().Get("/readyz");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, R"({"pronto":true})");  // an empty check answers ok
}

TEST(LoopHeartbeat, TellsHowLongTheLoopHasBeenSilent) {
    using clock = loop_heartbeat::clock;
    // A fixed point 1000 h past the clock's epoch keeps the cases independent of the current time.
    const auto t0 = clock::time_point(1000h);
    struct Case {
        clock::duration since_beat;  // negative: no beat at all
        bool ok;
        const char* motivo;
    };
    // The limit is inclusive: 30 s of silence is ok, and one nanosecond more fails, reported in
    // whole seconds as 30 s. Never beating gives its own reason.
    const Case cases[] = {
        {-1s, false, "laço principal sem sinal"},
        {0s, true, ""},
        {30s, true, ""},
        {30s + 1ns, false, "laço principal parado há 30 s"},
        {95s, false, "laço principal parado há 95 s"},
    };
    for (const auto& c : cases) {
        loop_heartbeat hb;
        if (c.since_beat >= 0s) hb.beat(t0);
        // With no beat, the check runs at t0 itself.
        const auto h = hb.check(30s, t0 + (c.since_beat >= 0s ? c.since_beat : 0s));
        EXPECT_EQ(h.ok, c.ok) << c.motivo;
        EXPECT_EQ(h.motivo, c.motivo);
    }
}

}  // namespace
