/*
 * Serves three read-only HTTP paths on a listener built in start. A filter in front of the routes
 * answers every other path with 404 and every method but GET and HEAD with 405, so the routes only
 * see allowed requests. /metrics renders the registry, and /livez and /readyz run the owner's
 * checks through run_check, which turns an empty check into ok and an exception into a failed
 * check. loop_heartbeat::check compares the last stamp with the clock. start throws while a
 * listener is running, stop releases the listener, and the destructor calls stop.
 */
#include "service/metrics_server.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "platform/http_listener.h"

namespace dadosbrutos {

namespace {

using json = nlohmann::ordered_json;  // the flag first, then the reason

using platform::http_request;
using platform::http_response;
constexpr const char* metrics_type = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* text_plain = "text/plain; charset=utf-8";
constexpr const char* json_type = "application/json; charset=utf-8";

bool served_path(std::string_view path) { return path == "/metrics" || path == "/livez" || path == "/readyz"; }

// A check that throws is a failed check, with its message as the reason.
health_status run_check(const metrics_server::check& fn) {
    // An empty check yields the default health_status, which is ok with no reason.
    if (!fn) return {};
    try {
        return fn();
    } catch (const std::exception& e) {
        return {false, std::string("falha na verificação: ") + e.what()};
    } catch (...) {
        return {false, "falha na verificação"};
    }
}

// The body holds the key first, then motivo only on failure. For example, a failed readiness check
// answers 503 with {"pronto":false,"motivo":"..."}.
http_response answer_check(const health_status& h, const char* key) {
    json body{{key, h.ok}};
    if (!h.ok) body["motivo"] = h.motivo;
    // A reason from outside may hold invalid UTF-8; it is replaced, never a reason to fail the probe.
    return http_response::text(h.ok ? 200 : 503, body.dump(-1, ' ', false, json::error_handler_t::replace),
                               json_type);
}

}  // namespace

health_status loop_heartbeat::check(clock::duration max_silence, clock::time_point now) const {
    const auto last = last_.load();
    // The stored minimum is the initial value, so a heartbeat that never beat fails here instead
    // of computing a huge silence.
    if (last == clock::time_point::min().time_since_epoch().count()) return {false, "laço principal sem sinal"};
    const auto silence = now - clock::time_point(clock::duration(last));
    // Silence exactly equal to max_silence still passes. The reported seconds are truncated, so
    // 45.7 s of silence shows as 45 s.
    if (silence <= max_silence) return {};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(silence).count();
    return {false, "laço principal parado há " + std::to_string(seconds) + " s"};
}

metrics_server::metrics_server(const metrics::registry& registry, check liveness, check readiness)
    : registry_(registry), liveness_(std::move(liveness)), readiness_(std::move(readiness)) {}

metrics_server::~metrics_server() { stop(); }

void metrics_server::install_routes() {
    auto& s = *listener_;
    s.filter([](const http_request& req) -> std::optional<http_response> {
        // Unknown paths are answered before the method is looked at, so a POST to an unknown path
        // gets 404, not 405.
        if (!served_path(req.path())) return http_response::text(404, "Não encontrado.\n", text_plain);
        if (req.method() != "GET" && req.method() != "HEAD") {
            auto res = http_response::text(405, "Método não permitido.\n", text_plain);
            res.headers.emplace_back("Allow", "GET, HEAD");
            return res;
        }
        // Returning nothing lets the request reach the routes below.
        return std::nullopt;
    });
    s.route("GET", "/metrics", [this](const http_request&) {
        return http_response::text(200, registry_.render(), metrics_type);
    });
    s.route("GET", "/livez", [this](const http_request&) {
        const auto h = run_check(liveness_);
        // Liveness answers a bare ok when healthy and JSON only on failure; readiness always
        // answers JSON.
        return h.ok ? http_response::text(200, "ok", text_plain) : answer_check(h, "vivo");
    });
    s.route("GET", "/readyz", [this](const http_request&) { return answer_check(run_check(readiness_), "pronto"); });
}

void metrics_server::start(const std::string& address, int port) {
    if (listener_) throw std::logic_error("metrics_server already started");
    const std::string where = address + ":" + std::to_string(port);
    if (port < 1 || port > 65535) throw std::runtime_error("Porta de métricas inválida: " + where);
    platform::http_settings settings;
    settings.name = "http-metricas";
    settings.max_body = 4 * 1024;
    settings.default_headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
    auto listener = std::make_unique<platform::http_listener>(std::move(settings));
    // The members are set only after bind succeeds, so a failed start leaves listener_ null and
    // start may be called again.
    if (listener->bind(address, port) < 0)
        throw std::runtime_error("Não foi possível abrir o servidor de métricas em " + where);
    port_ = port;
    listener_ = std::move(listener);
    // The routes go on after listener_ is set, since install_routes dereferences it, and before
    // the listener starts serving.
    install_routes();
    listener_->start();
}

void metrics_server::stop() {
    // Makes a second stop, and the destructor's stop after an explicit one, do nothing.
    if (!listener_) return;
    listener_->stop();
    listener_.reset();
}

}  // namespace dadosbrutos
