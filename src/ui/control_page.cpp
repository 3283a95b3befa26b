/*
 * Runs the operator page's local HTTP server together with its event hub. start binds the
 * listener, installs routes behind a filter that checks host, origin and token, and hooks the
 * mirror so each new log line is broadcast; stop ends every stream before the server stops. Each
 * /eventos request becomes a subscriber: the hub fills its queue under hub_mutex_, and its read
 * drains that queue on the server's thread. subscribe seeds a new queue with the state, the flow
 * history and the log snapshot under the same lock the publishers take, so no event is lost or
 * sent twice between the snapshot and the live stream.
 */
#include "ui/control_page.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "platform/http_listener.h"
#include "platform/random.h"
#include "ui/page_assets.h"
#include "ui/page_mirror.h"

namespace dadosbrutos {

namespace {

using json = nlohmann::json;

// An idle stream gets a comment-only record after this much silence.
constexpr auto heartbeat = std::chrono::seconds(15);
// A page that falls this far behind is dropped; its browser reconnects and gets a fresh snapshot.
constexpr std::size_t max_queued_events = 4096;
// Actions wait on the main loop or on an installer run; two can be under way at once.
constexpr unsigned action_workers = 2;
constexpr const char* text_plain = "text/plain; charset=utf-8";

using platform::http_request;
using platform::http_response;

http_response not_found() { return http_response::text(404, "Não encontrado.\n", text_plain); }

http_response asset(std::string_view body, const char* type) {
    http_response r;
    r.fixed_body = body;
    r.content_type = type;
    return r;
}

// Text from outside may hold invalid UTF-8; it is replaced, never a reason to lose the line.
std::string to_json_text(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// body: one line of JSON.
std::string make_text_event(std::string_view name, std::string_view body) {
    // Builds one Server-Sent Events record: an event line, a data line, and a blank line that ends
    // the record. The body must hold no newline, which the compact dump (indent -1) ensures
    // because it escapes newlines inside strings.
    std::string ev;
    ev.reserve(name.size() + body.size() + 16);
    ev.append("event: ").append(name).append("\ndata: ").append(body).append("\n\n");
    return ev;
}

std::string make_event(std::string_view name, const json& data) { return make_text_event(name, to_json_text(data)); }

json state_json(const page_state& s) {
    return json{{"conectado", s.conectado}, {"iniciar", s.iniciar}, {"parar", s.parar},
                {"sair", s.sair},           {"barra", s.barra}};
}

json line_json(const mirror_line& l) { return json{{"t", l.text}, {"c", css_color(l.color)}}; }

// A tenth of a unit is all a chart shows; fewer digits keep the history event small.
json rate_json(const std::optional<double>& r) {
    // Gives null when the value is unknown; otherwise rounds to one decimal, so 12.34 becomes
    // 12.3.
    if (!r) return nullptr;
    return std::round(*r * 10) / 10;
}

json sample_json(const flow_sample& s) {
    return json{{"t", s.time_ms},           {"r", rate_json(s.received_per_s)}, {"g", rate_json(s.written_per_s)},
                {"f", s.pending},           {"s", s.spool_records},             {"b", s.broker_connected},
                {"d", s.database_connected}};
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        const auto x = static_cast<unsigned char>(a[k]), y = static_cast<unsigned char>(b[k]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

// Compares in time independent of where the texts differ.
bool same_secret(std::string_view a, std::string_view b) {
    // A length difference returns at once; texts of equal length have every byte examined.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t k = 0; k < a.size(); ++k) diff |= static_cast<unsigned char>(a[k] ^ b[k]);
    return diff == 0;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

void replace_all(std::string& text, std::string_view key, std::string_view value) {
    // Resumes searching after the inserted value, so a value that contains the key is not replaced
    // again.
    for (std::size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + value.size()))
        text.replace(pos, key.size(), value);
}

}  // namespace

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string new_access_token() { return platform::random_hex(16); }

std::string css_color(TColor color) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "#";
    // Example: 0x00FF8000 gives red 00, green 80 and blue FF, so the result is "#0080ff".
    for (int shift : {0, 8, 16}) {  // 00BBGGRR: red lives in the lowest byte
        const unsigned v = (color >> shift) & 0xFFu;
        out.push_back(hex[v >> 4]);
        out.push_back(hex[v & 0x0F]);
    }
    return out;
}

// One open page's event stream. The hub queues events under hub_mutex_; the server's thread sends them.
struct control_page::subscriber final : platform::http_stream {
    explicit subscriber(control_page& p) : page(p) {}

    // Takes the whole pending queue in one swap under the lock, then copies into buf without
    // holding it. An event larger than max spans several calls through offset. Returns 0 with
    // wake_at set when there is nothing to send yet, and end_of_stream once ended is set and
    // nothing is left.
    std::ptrdiff_t read(char* buf, std::size_t max, clock::time_point& wake_at) override {
        if (sending.empty()) {
            bool end = false;
            {
                std::lock_guard lock(page.hub_mutex_);
                sending.swap(queue);
                end = ended;
            }
            if (sending.empty()) {
                // ended is honoured only when nothing is left to send, so events queued before it
                // was set still go out.
                if (end) return end_of_stream;
                if (clock::now() - last_write < heartbeat) {
                    wake_at = last_write + heartbeat;
                    return 0;
                }
                // Keeps proxies and dead peers honest.
                static const event_ptr ping = std::make_shared<const std::string>(":\n\n");
                sending.push_back(ping);
            }
        }
        std::size_t n = 0;
        while (!sending.empty() && n < max) {
            const std::string& ev = *sending.front();
            const std::size_t k = std::min(max - n, ev.size() - offset);
            std::memcpy(buf + n, ev.data() + offset, k);
            n += k;
            offset += k;
            if (offset == ev.size()) {
                sending.pop_front();
                offset = 0;
            }
        }
        // Updated on every send, pings included, so the heartbeat counts silence since the last
        // bytes written.
        last_write = clock::now();
        return static_cast<std::ptrdiff_t>(n);
    }

    // Removes this subscriber from the hub, so later broadcasts no longer queue for it.
    void closed() noexcept override { page.unsubscribe(this); }

    control_page& page;
    std::deque<event_ptr> queue;  // guarded by hub_mutex_
    bool ended = false;           // guarded by hub_mutex_: what is queued is sent, then the stream ends
    // The server's thread only.
    std::deque<event_ptr> sending;
    std::size_t offset = 0;  // into sending.front()
    clock::time_point last_write = clock::now();
};

control_page::control_page(page_texts texts, std::shared_ptr<page_mirror> mirror)
    : texts_(std::move(texts)), mirror_(std::move(mirror)), token_(new_access_token()) {
    index_html_ = std::string(page_assets::index_html);
    replace_all(index_html_, "{{CAPTION}}", html_escape(texts_.caption));
    replace_all(index_html_, "{{AVISO_CAPTION}}", html_escape(texts_.aviso_caption));
    replace_all(index_html_, "{{AVISO_TEXTO}}", html_escape(texts_.aviso_texto));
    replace_all(index_html_, "{{AVISO_BOTAO}}", html_escape(texts_.aviso_botao));
    replace_all(index_html_, "{{FABRICANTE}}", html_escape(texts_.endereco_fabricante));
}

control_page::~control_page() { stop(); }

void control_page::on_action(const std::string& name, action fn) { actions_[name] = std::move(fn); }

void control_page::on_machines(std::function<std::string()> fn) { machines_ = std::move(fn); }

// Putting the port in the cookie name keeps servers on different ports apart, because browsers
// share cookies across the ports of one host.
std::string control_page::cookie_name() const { return "dadosbrutos_" + std::to_string(port_); }

std::string control_page::url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/?t=" + token_;
}

bool control_page::request_allowed(std::string_view host, std::optional<std::string_view> origin,
                                   std::string_view query_token, std::string_view cookies) const {
    const std::string p = std::to_string(port_);
    if (host != "127.0.0.1:" + p && !iequals(host, "localhost:" + p)) return false;
    if (origin && *origin != "http://127.0.0.1:" + p && !iequals(*origin, "http://localhost:" + p)) return false;
    // When a t parameter is present it decides alone: a wrong one fails even alongside a valid
    // cookie.
    if (!query_token.empty()) return same_secret(query_token, token_);
    const std::string name = cookie_name();
    std::string_view rest = cookies;
    // Walks "a=1; b=2" pairs split on ';' and skips pairs without '='. Any pair with this page's
    // cookie name and the token grants access.
    while (!rest.empty()) {
        const auto end = rest.find(';');
        const std::string_view pair = trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        if (trim(pair.substr(0, eq)) == name && same_secret(trim(pair.substr(eq + 1)), token_)) return true;
    }
    return false;
}

void control_page::install_routes() {
    auto& s = *listener_;
    s.filter([this](const http_request& req) -> std::optional<http_response> {
        std::string cookies;
        // Joins every Cookie header with ';', so several headers parse as one list.
        for (const auto value : req.headers("Cookie")) cookies.append(value).push_back(';');
        if (request_allowed(req.header("Host").value_or(""), req.header("Origin"), req.query("t").value_or(""),
                            cookies))
            return std::nullopt;
        return http_response::text(403, "Acesso negado.\n", text_plain);
    });

    s.route("GET", "/", [this](const http_request& req) {
        auto res = asset(index_html_, "text/html; charset=utf-8");
        // Only a load carrying t sets the cookie; reloads and the page's own requests then rely on
        // it.
        if (req.query("t"))
            res.headers.emplace_back("Set-Cookie",
                                     cookie_name() + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
        return res;
    });
    s.route("GET", "/app.css",
            [](const http_request&) { return asset(page_assets::app_css, "text/css; charset=utf-8"); });
    s.route("GET", "/app.js",
            [](const http_request&) { return asset(page_assets::app_js, "text/javascript; charset=utf-8"); });
    s.route("GET", "/logo.svg", [](const http_request&) { return asset(page_assets::logo_svg, "image/svg+xml"); });

    s.route("GET", "/eventos", [this](const http_request&) {
        auto sub = subscribe();
        // subscribe returns null once stop has begun.
        if (!sub) return http_response::text(503, "Encerrando.\n", text_plain);
        http_response res;
        res.content_type = "text/event-stream";
        res.stream = std::move(sub);
        return res;
    });

    // Every row: a hundred thousand machines make megabytes, so it is made on a worker, not the server's thread.
    s.route(
        "GET", "/maquinas",
        [this](const http_request&) {
            // Without a registered source, the answer is an empty row list.
            return http_response::text(200, machines_ ? machines_() : std::string("{\"linhas\":[]}"),
                                       "application/json; charset=utf-8");
        },
        /*slow=*/true);

    s.route(
        "POST", "/acao/*",
        [this](const http_request& req) {
            const std::string_view name = req.tail();
            // Only names made of lowercase ASCII letters reach the action map; anything else gets
            // a plain 404.
            if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string_view::npos)
                return not_found();
            const auto it = actions_.find(std::string(name));
            if (it == actions_.end()) return http_response::text(404, "Ação desconhecida.\n", text_plain);
            action_result r;
            // Any exception becomes a 500 carrying its message, which is shown on the page instead
            // of escaping the worker.
            try {
                r = it->second();
            } catch (const std::exception& e) {
                r = {500, e.what()};
            } catch (...) {
                r = {500, "erro"};
            }
            // ok is true for any status below 300.
            return http_response::text(r.status, to_json_text(json{{"ok", r.status < 300}, {"mensagem", r.mensagem}}),
                                       "application/json; charset=utf-8");
        },
        /*slow=*/true);
    // Without this route, a GET would fall through to otherwise and get 404 instead of 405.
    s.route("GET", "/acao/*", [](const http_request&) {
        auto res = http_response::text(405, "Método não permitido.\n", text_plain);
        res.headers.emplace_back("Allow", "POST");
        return res;
    });

    s.otherwise([](const http_request&) { return not_found(); });
}

void control_page::start(int port) {
    // A second start while listener_ is set throws.
    if (listener_) throw std::logic_error("control_page already started");
    platform::http_settings settings;
    settings.name = "http-pagina";
    settings.max_body = 64 * 1024;
    settings.workers = action_workers;
    settings.default_headers = {
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
         "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
    };
    auto listener = std::make_unique<platform::http_listener>(std::move(settings));
    // bind returns the port actually bound, which is the system's choice when port is 0; a result
    // of 0 or less means failure.
    const int bound = listener->bind("127.0.0.1", port);
    if (bound <= 0)
        throw std::runtime_error("Não foi possível abrir a página de controle em 127.0.0.1:" + std::to_string(port));
    port_ = bound;
    listener_ = std::move(listener);
    // Routes and the filter are installed before listener_->start, so no request is served without
    // them.
    install_routes();

    if (mirror_) {
        // Runs on whichever thread appends to the mirror, and skips building JSON when no page is
        // open. A trimmed mirror adds manter with page_mirror::keep_after_trim to the line event.
        mirror_->set_listener([this](const mirror_line& line, bool trimmed) {
            {
                std::lock_guard lock(hub_mutex_);
                if (subscribers_.empty()) return;  // nobody watches: no event to build
            }
            json data = line_json(line);
            if (trimmed) data["manter"] = page_mirror::keep_after_trim;
            broadcast(std::make_shared<const std::string>(make_event("linha", data)));
        });
    }
    listener_->start();
}

void control_page::stop() {
    if (!listener_) return;
    // Detaches the mirror first, so no line callback reaches this object while it is being torn
    // down.
    if (mirror_) mirror_->set_listener({});
    {
        std::lock_guard lock(hub_mutex_);
        // closing_ makes later subscribe calls fail, and each open stream sends what it has
        // already queued and then ends.
        closing_ = true;
        for (auto& s : subscribers_) {
            s->ended = true;
            s->notify();
        }
    }
    listener_->stop();
    listener_.reset();
}

std::shared_ptr<control_page::subscriber> control_page::subscribe() {
    auto sub = std::make_shared<subscriber>(*this);
    // Builds the log snapshot before taking hub_mutex_. It then queues, in order: the retry hint,
    // the state, the flow history, the log and, if the process has already ended, fim.
    auto attach = [&](const std::deque<mirror_line>* lines) {
        json list = json::array();
        if (lines)
            for (const auto& l : *lines) list.push_back(line_json(l));
        auto snapshot = std::make_shared<const std::string>(make_event("log", json{{"linhas", std::move(list)}}));
        std::lock_guard lock(hub_mutex_);
        // Once stop has begun, the new subscriber is dropped and null is returned.
        if (closing_) {
            sub.reset();
            return;
        }
        // Asks the browser to wait two seconds before reconnecting.
        sub->queue.push_back(std::make_shared<const std::string>("retry: 2000\n\n"));
        sub->queue.push_back(std::make_shared<const std::string>(make_event("estado", state_json(state_))));
        json samples = json::array();
        for (std::size_t k = 0; k < flow_.size(); ++k) samples.push_back(sample_json(flow_[k]));
        sub->queue.push_back(
            std::make_shared<const std::string>(make_event("fluxo", json{{"amostras", std::move(samples)}})));
        sub->queue.push_back(std::move(snapshot));
        if (ended_) sub->queue.push_back(std::make_shared<const std::string>(make_event("fim", json::object())));
        subscribers_.push_back(sub);
    };
    // Under the mirror's lock: no line can fall between the snapshot and the live stream.
    if (mirror_) mirror_->with_lines([&](const std::deque<mirror_line>& lines) { attach(&lines); });
    else attach(nullptr);
    return sub;
}

void control_page::unsubscribe(const subscriber* s) {
    std::lock_guard lock(hub_mutex_);
    // Matched by pointer, because the stream passes only itself when it closes.
    subscribers_.remove_if([s](const auto& p) { return p.get() == s; });
}

void control_page::broadcast_locked(const event_ptr& ev) {
    for (auto& s : subscribers_) {
        if (s->ended) continue;
        // On overflow the queue is discarded and ended is set, so read ends the stream. Ended
        // subscribers are skipped until closed removes them.
        if (s->queue.size() >= max_queued_events) {
            s->queue.clear();
            s->ended = true;
        } else {
            s->queue.push_back(ev);
        }
        s->notify();
    }
}

void control_page::broadcast(event_ptr ev) {
    std::lock_guard lock(hub_mutex_);
    broadcast_locked(ev);
}

void control_page::update_state(const std::function<void(page_state&)>& change) {
    {
        std::lock_guard lock(hub_mutex_);
        // change edits a copy. Only a real difference, by page_state's ==, is stored and
        // broadcast. change runs under hub_mutex_, so it must not call back into this page.
        page_state next = state_;
        change(next);
        if (next == state_) return;
        state_ = std::move(next);
        broadcast_locked(std::make_shared<const std::string>(make_event("estado", state_json(state_))));
    }
}

page_state control_page::state() const {
    std::lock_guard lock(hub_mutex_);
    return state_;
}

void control_page::publish_message(std::string_view text, bool erro) {
    broadcast(std::make_shared<const std::string>(make_event("mensagem", json{{"texto", text}, {"erro", erro}})));
}

void control_page::publish_notice() {
    broadcast(std::make_shared<const std::string>(make_event("aviso", json::object())));
}

void control_page::publish_flow(const flow_snapshot& s, std::chrono::steady_clock::time_point at) {
    {
        std::lock_guard lock(hub_mutex_);
        // Recorded even with no page open, so the next page gets the full history.
        const flow_sample& sample = flow_.add(s, at);
        if (subscribers_.empty()) return;
        // Under the lock, like the state: a page that opens now gets the sample in its history or live, never both.
        broadcast_locked(std::make_shared<const std::string>(make_event("amostra", sample_json(sample))));
    }
}

bool control_page::watched() const {
    std::lock_guard lock(hub_mutex_);
    return !subscribers_.empty();
}

void control_page::publish_machines(std::string_view json) {
    // The JSON goes out as given, so it must be a single line.
    broadcast(std::make_shared<const std::string>(make_text_event("maquinas", json)));
}

void control_page::publish_ended() {
    {
        std::lock_guard lock(hub_mutex_);
        // Only the first call broadcasts fim; subscribe also queues it for pages that open later.
        if (ended_) return;
        ended_ = true;
        broadcast_locked(std::make_shared<const std::string>(make_event("fim", json::object())));
    }
}

}  // namespace dadosbrutos
