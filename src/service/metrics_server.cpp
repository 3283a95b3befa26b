#include "service/metrics_server.h"

#include <sys/socket.h>

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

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
    auto& s = *server_;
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
    if (server_) throw std::logic_error("metrics_server already started");
    const std::string where = address + ":" + std::to_string(port);
    if (port < 1 || port > 65535) throw std::runtime_error("Porta de métricas inválida: " + where);
    auto server = std::make_unique<httplib::Server>();
    // httplib owns and deletes the queue it gets here.
    server->new_task_queue = [] { return new httplib::ThreadPool(server_threads); };
    // httplib's default adds SO_REUSEPORT, which would let a second process share the port (and its scrapes).
    server->set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // A scraper that keeps its connection open holds a pool thread; it gets it back quickly.
    server->set_keep_alive_timeout(2);
    server->set_read_timeout(5, 0);
    server->set_write_timeout(5, 0);
    server->set_payload_max_length(4 * 1024);
    server->set_default_headers({{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});
    if (!server->bind_to_port(address.c_str(), port))
        throw std::runtime_error("Não foi possível abrir o servidor de métricas em " + where);
    port_ = port;
    server_ = std::move(server);
    install_routes();
    listener_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only reaches a server that runs; the flag is set as soon as the thread enters its loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void metrics_server::stop() {
    if (!server_) return;
    server_->stop();
    if (listener_.joinable()) listener_.join();
    server_.reset();
}

}  // namespace dadosbrutos
