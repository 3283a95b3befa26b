#pragma once
// control_page: the operator page's HTTP server, on 127.0.0.1 only. Serves the embedded page, pushes the state,
// the log mirror and notices to every open page with Server-Sent Events, and hands the page's actions to its
// owner.
//
// Access: every request must carry the access token (query parameter "t", or the cookie that the first
// authorised page load sets: HttpOnly, SameSite=Strict), a Host naming this server (127.0.0.1:<port> or
// localhost:<port>) and, when it has an Origin, this server's origin; anything else gets 403. Actions are POST
// only (GET on them gets 405).
//
// Threads: the HTTP server's one thread serves the pages and every event stream; the actions run on two workers of
// its own and block them. update_state, publish_* and the mirror's appends are safe from any thread.
//
// Events: "estado" (the state), "fluxo" (the whole flow history, when a page opens), "amostra" (each new flow
// sample), "log" (the mirrored lines, when a page opens), "linha", "mensagem", "aviso", "fim", "maquinas" (the
// machines that changed, at most one a second; GET /maquinas gives them all, ui/machines_json.h). A flow sample is
// {"t": steady clock ms, "r": messages/s received, "g": rows/s written (either null when unknown), "f": rows
// queued, "s": spool records, "b": broker connected, "d": database connected}.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/uRegisterLog.h"
#include "domain/collector_metrics.h"
#include "ui/flow_history.h"

namespace dadosbrutos::platform {
class http_listener;
}

namespace dadosbrutos {

class page_mirror;

// What the page shows of the process: the status shape, the enabled actions and the status bar's broker text.
struct page_state {
    bool conectado = false;
    bool iniciar = false;
    bool parar = false;
    bool sair = false;
    std::string barra;
    bool operator==(const page_state&) const = default;
};

// Fixed texts of the page (inserted HTML-escaped).
struct page_texts {
    std::string caption;
    std::string aviso_caption;
    std::string aviso_texto;
    std::string aviso_botao;
    std::string endereco_fabricante;  // the logo's link
};

struct action_result {
    int status = 200;       // 200 done, 409 not enabled now, 500 failed, 503 the process is ending
    std::string mensagem;   // shown on the page as text; empty shows nothing
};

class control_page {
public:
    using action = std::function<action_result()>;

    // mirror may be null (no log mirror: the log tab stays empty).
    control_page(page_texts texts, std::shared_ptr<page_mirror> mirror);
    ~control_page();
    control_page(const control_page&) = delete;
    control_page& operator=(const control_page&) = delete;

    // POST /acao/<name> runs fn on the request's thread. Register before start().
    void on_action(const std::string& name, action fn);
    // GET /maquinas answers fn's JSON, made on one of the page's workers. Register before start().
    void on_machines(std::function<std::string()> fn);

    // Binds 127.0.0.1:port (0: a free port chosen by the system) and serves on threads of its own. Throws
    // std::runtime_error when the port cannot be bound.
    void start(int port);
    // Ends every event stream, then the server, and waits for its threads. Idempotent.
    void stop();

    int port() const noexcept { return port_; }
    const std::string& token() const noexcept { return token_; }
    // http://127.0.0.1:<port>/?t=<token>
    std::string url() const;

    // Changes the state under the page's lock; open pages get it when it changed.
    void update_state(const std::function<void(page_state&)>& change);
    page_state state() const;
    // A line in the page's notice area (as text), marked as an error or not.
    void publish_message(std::string_view text, bool erro);
    // Opens the configuration notice on every open page.
    void publish_notice();
    // Tells every open page that the process is ending.
    void publish_ended();
    // One second of flow: kept in the history (also while no page is open) and sent to the open pages.
    void publish_flow(const flow_snapshot& s, std::chrono::steady_clock::time_point at);
    // True while some page is open.
    bool watched() const;
    // A "maquinas" event with this JSON to every open page.
    void publish_machines(std::string_view json);

private:
    struct subscriber;
    using event_ptr = std::shared_ptr<const std::string>;

    void install_routes();
    // origin: nullopt when the request has no Origin header.
    bool request_allowed(std::string_view host, std::optional<std::string_view> origin, std::string_view query_token,
                         std::string_view cookies) const;
    void broadcast_locked(const event_ptr& ev);  // under hub_mutex_
    void broadcast(event_ptr ev);
    std::shared_ptr<subscriber> subscribe();
    void unsubscribe(const subscriber* s);
    std::string cookie_name() const;

    const page_texts texts_;
    const std::shared_ptr<page_mirror> mirror_;
    const std::string token_;
    std::string index_html_;
    std::map<std::string, action> actions_;
    std::function<std::string()> machines_;
    int port_ = 0;

    mutable std::mutex hub_mutex_;  // taken after the mirror's lock when both are held
    std::list<std::shared_ptr<subscriber>> subscribers_;
    page_state state_;
    flow_history flow_;
    bool ended_ = false;
    bool closing_ = false;

    std::unique_ptr<platform::http_listener> listener_;  // last: serves with everything above
};

// Text made safe for HTML element content and attribute values.
std::string html_escape(std::string_view text);
// 32 hexadecimal digits from the kernel's random source; throws std::system_error when it cannot be read.
std::string new_access_token();
// "#rrggbb" of a 00BBGGRR colour.
std::string css_color(TColor color);

}  // namespace dadosbrutos
