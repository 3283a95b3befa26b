#include "service/metrics_server.h"

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/http_listener.h"

namespace dadosbrutos {

namespace {

using json = nlohmann::ordered_json;  // the flag first, then the reason

// Scrapes and probes come one or two at a time; a few threads are plenty.
constexpr int server_threads = 3;
constexpr const char* metrics_type = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* text_plain = "text/plain; charset=utf-8";
constexpr const char* json_type = "application/json; charset=utf-8";

bool served_path(const std::string& path) { return path == "/metrics" || path == "/livez" || path == "/readyz"; }

// A check that throws is a failed check, with its message as the reason.
health_status run_check(const metrics_server::check& fn) {
    if (!fn) return {};
    try {
        return fn();
    } catch (const std::exception& e) {
        return {false, std::string("falha na verificação: ") + e.what()};
    } catch (...) {
        return {false, "falha na verificação"};
    }
}

void answer_check(httplib::Response& res, const health_status& h, const char* key) {
    res.status = h.ok ? 200 : 503;
    json body{{key, h.ok}};
    if (!h.ok) body["motivo"] = h.motivo;
    // A reason from outside may hold invalid UTF-8; it is replaced, never a reason to fail the probe.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), json_type);
}

}  // namespace

health_status loop_heartbeat::check(clock::duration max_silence, clock::time_point now) const {
    const auto last = last_.load();
    if (last == clock::time_point::min().time_since_epoch().count()) return {false, "laço principal sem sinal"};
    const auto silence = now - clock::time_point(clock::duration(last));
    if (silence <= max_silence) return {};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(silence).count();
    return {false, "laço principal parado há " + std::to_string(seconds) + " s"};
}

metrics_server::metrics_server(const metrics::registry& registry, check liveness, check readiness)
    : registry_(registry), liveness_(std::move(liveness)), readiness_(std::move(readiness)) {}

metrics_server::~metrics_server() { stop(); }

void metrics_server::install_routes() {
    auto& s = listener_->server();
    s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (!served_path(req.path)) {
            res.status = 404;
            res.set_content("Não encontrado.\n", text_plain);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method != "GET" && req.method != "HEAD") {
            res.status = 405;
            res.set_header("Allow", "GET, HEAD");
            res.set_content("Método não permitido.\n", text_plain);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(registry_.render(), metrics_type);
    });
    s.Get("/livez", [this](const httplib::Request&, httplib::Response& res) {
        const auto h = run_check(liveness_);
        if (h.ok) res.set_content("ok", text_plain);
        else answer_check(res, h, "vivo");
    });
    s.Get("/readyz", [this](const httplib::Request&, httplib::Response& res) {
        answer_check(res, run_check(readiness_), "pronto");
    });
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) res.set_content("Pedido recusado.\n", text_plain);
    });
    s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("Erro interno.\n", text_plain);
    });
}

void metrics_server::start(const std::string& address, int port) {
    if (listener_) throw std::logic_error("metrics_server already started");
    const std::string where = address + ":" + std::to_string(port);
    if (port < 1 || port > 65535) throw std::runtime_error("Porta de métricas inválida: " + where);
    auto listener = std::make_unique<platform::http_listener>("metrics", server_threads, 4 * 1024);
    listener->server().set_default_headers({{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});
    if (listener->bind(address, port) < 0)
        throw std::runtime_error("Não foi possível abrir o servidor de métricas em " + where);
    port_ = port;
    listener_ = std::move(listener);
    install_routes();
    listener_->start();
}

void metrics_server::stop() {
    if (!listener_) return;
    listener_->stop();
    listener_.reset();
}

}  // namespace dadosbrutos
