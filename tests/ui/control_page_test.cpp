/*
 * Tests control_page, a local HTTP server whose page is opened with a token in the query (?t=) and
 * then recognised by the cookie dadosbrutos_<port>. It checks Host and Origin, action routes under
 * /acao/, the /eventos stream, escaping, and size limits on requests. The ControlPage fixture
 * starts a page on port 0 with a mirror that already holds one line and an "iniciar" action that
 * counts its runs. sse_reader holds /eventos open on its own thread so a test can append lines or
 * change state and then wait for the matching event.
 */
#include "ui/control_page.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "support/raw_http.h"
#include "support/servers.h"
#include "ui/page_mirror.h"

namespace {

using namespace std::chrono_literals;
using dadosbrutos::action_result;
using dadosbrutos::control_page;
using dadosbrutos::page_mirror;
using dadosbrutos::testing::wait_for;

// The caption carries "<b>&" and the notice text carries double quotes, so the tests can check
// that both come back escaped in the page.
dadosbrutos::page_texts texts() {
    dadosbrutos::page_texts t;
    t.caption = "Tarvo Dados Brutos Svc2.0.4 <b>&";
    t.aviso_caption = "Configuração de Dados Bruto";
    t.aviso_texto = "utilize o formulário \"Zandel\"";
    t.aviso_botao = "OK";
    t.endereco_fabricante = "https://www.example.com/";
    return t;
}

// Reads an event stream on a thread of its own until told to stop.
class sse_reader {
public:
    // The 30 s read timeout keeps the stream open through quiet gaps between events. The thread is
    // started in the body, after every member, cli_ included, has been built.
    sse_reader(int port, httplib::Headers headers) : cli_("127.0.0.1", port) {
        cli_.set_read_timeout(30, 0);
        thread_ = std::thread([this, headers] {
            // Every chunk is appended under the mutex. Returning false from this receiver makes
            // httplib abort the request, which is how stop_ ends the read.
            auto res = cli_.Get("/eventos", headers, [this](const char* data, std::size_t len) {
                {
                    std::lock_guard lock(mutex_);
                    text_.append(data, len);
                }
                return !stop_;
            });
            std::lock_guard lock(mutex_);
            status_ = res ? res->status : -1;
            ended_ = true;
        });
    }
    // stop_ is set before cli_.stop() so any chunk still in flight ends the read. The join keeps
    // the thread from touching members after they are destroyed.
    ~sse_reader() {
        stop_ = true;
        cli_.stop();  // cuts the read short instead of waiting for the next event
        if (thread_.joinable()) thread_.join();
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    bool ended() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    bool has(const std::string& what) const { return text().find(what) != std::string::npos; }

private:
    mutable std::mutex mutex_;
    std::string text_;
    bool ended_ = false;
    int status_ = 0;  // of the finished request; -1 when it failed
    // Atomic because the destructor writes it while the reader thread reads it.
    std::atomic<bool> stop_{false};
    httplib::Client cli_;
    std::thread thread_;
};

class ControlPage : public ::testing::Test {
protected:
    void SetUp() override {
        mirror_ = std::make_shared<page_mirror>();
        mirror_->append_line("antes da página", dadosbrutos::clBlack, false);
        page_ = std::make_unique<control_page>(texts(), mirror_);
        // runs_ shows whether a request actually reached the handler, which is what the access
        // cases check.
        page_->on_action("iniciar", [this] {
            ++runs_;
            return action_result{200, "feito"};
        });
        // Port 0 lets the system choose a free port. port() gives the real one, which the cookie
        // name and the Host header need.
        page_->start(0);
        port_ = page_->port();
    }

    httplib::Headers with_cookie(httplib::Headers h = {}) const {
        // A second cookie is placed first, so the page must pick its own cookie out of several.
        // The name carries the port, e.g. dadosbrutos_8080.
        h.emplace("Cookie", "outro=1; dadosbrutos_" + std::to_string(port_) + "=" + page_->token());
        return h;
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    std::shared_ptr<page_mirror> mirror_;
    std::unique_ptr<control_page> page_;
    int port_ = 0;
    std::atomic<int> runs_{0};
};

struct AccessCase {
    const char* name;
    const char* method;       // GET or POST
    std::string path;         // "{t}" stands for the right token
    std::string host;         // "" = the client's own (127.0.0.1:port); "{p}" stands for the port
    std::string origin;       // "" = none
    bool cookie;
    int status;
    int runs;                 // times the action ran
};

class ControlPageAccess : public ControlPage, public ::testing::WithParamInterface<AccessCase> {};

// Replaces every "{t}" with the token, then every "{p}" with the port. For example,
// "localhost:{p}" with port 8080 becomes "localhost:8080".
std::string expand(std::string s, const std::string& token, int port) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{t}", token}, {"{p}", std::to_string(port)}})
        for (auto pos = s.find(key); pos != std::string::npos; pos = s.find(key)) s.replace(pos, key.size(), value);
    return s;
}

TEST_P(ControlPageAccess, OnlyTheTokenHolderOnThisHostGetsIn) {
    const auto& c = GetParam();
    httplib::Client cli("127.0.0.1", port_);
    httplib::Headers headers;
    if (c.cookie) headers = with_cookie();
    if (!c.host.empty()) headers.emplace("Host", expand(c.host, page_->token(), port_));
    if (!c.origin.empty()) headers.emplace("Origin", expand(c.origin, page_->token(), port_));
    const std::string path = expand(c.path, page_->token(), port_);
    auto res = std::string(c.method) == "GET" ? cli.Get(path, headers) : cli.Post(path, headers, "{}", "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_EQ(runs_.load(), c.runs);
    EXPECT_TRUE(res->has_header("Content-Security-Policy"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ControlPageAccess,
    ::testing::Values(
        AccessCase{"page_without_token", "GET", "/", "", "", false, 403, 0},
        AccessCase{"page_with_wrong_token", "GET", "/?t=00000000000000000000000000000000", "", "", false, 403, 0},
        AccessCase{"page_with_token", "GET", "/?t={t}", "", "", false, 200, 0},
        AccessCase{"script_with_cookie", "GET", "/app.js", "", "", true, 200, 0},
        AccessCase{"script_without_cookie", "GET", "/app.js", "", "", false, 403, 0},
        AccessCase{"localhost_is_this_host", "GET", "/?t={t}", "localhost:{p}", "", false, 200, 0},
        AccessCase{"foreign_host", "GET", "/?t={t}", "evil.example:{p}", "", false, 403, 0},
        AccessCase{"other_port", "GET", "/logo.svg", "127.0.0.1:1", "", true, 403, 0},
        AccessCase{"action_same_origin", "POST", "/acao/iniciar", "", "http://127.0.0.1:{p}", true, 200, 1},
        AccessCase{"action_without_origin", "POST", "/acao/iniciar", "", "", true, 200, 1},
        AccessCase{"action_foreign_origin", "POST", "/acao/iniciar", "", "http://evil.example", true, 403, 0},
        AccessCase{"action_null_origin", "POST", "/acao/iniciar", "", "null", true, 403, 0},
        AccessCase{"action_without_token", "POST", "/acao/iniciar", "", "http://127.0.0.1:{p}", false, 403, 0},
        AccessCase{"action_by_get", "GET", "/acao/iniciar", "", "", true, 405, 0},
        AccessCase{"action_by_get_without_token", "GET", "/acao/iniciar", "", "", false, 403, 0},
        AccessCase{"unknown_action", "POST", "/acao/formatar", "", "", true, 404, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The Set-Cookie value must begin with name=token; and be HttpOnly and SameSite=Strict. The texts
// must come back escaped, with no raw "<b>" anywhere in the body. The token must be 32 lowercase
// hex characters.
TEST_F(ControlPage, FirstPageLoadSetsAStrictHttpOnlyCookieAndEscapesItsTexts) {
    httplib::Client cli("127.0.0.1", port_);
    auto res = cli.Get("/?t=" + page_->token());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const std::string cookie = res->get_header_value("Set-Cookie");
    EXPECT_EQ(cookie.find("dadosbrutos_" + std::to_string(port_) + "=" + page_->token() + ";"), 0u) << cookie;
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
    EXPECT_NE(res->body.find("<title>Tarvo Dados Brutos Svc2.0.4 &lt;b&gt;&amp;</title>"), std::string::npos);
    EXPECT_EQ(res->body.find("<b>"), std::string::npos);
    EXPECT_NE(res->body.find("utilize o formulário &quot;Zandel&quot;"), std::string::npos);
    EXPECT_EQ(page_->url(), "http://127.0.0.1:" + std::to_string(port_) + "/?t=" + page_->token());
    EXPECT_EQ(page_->token().size(), 32u);
    EXPECT_EQ(page_->token().find_first_not_of("0123456789abcdef"), std::string::npos);
}

// A page opened late first gets the state and every mirrored line, then the live lines, with nothing between
// lost; stop() ends the stream.
TEST_F(ControlPage, EventsStartWithASnapshotAndGoOnLive) {
    // State set before any page opens must still show up in the snapshot.
    page_->update_state([](dadosbrutos::page_state& s) {
        s.conectado = true;
        s.parar = true;
    });
    sse_reader reader(port_, with_cookie({{"Host", host()}}));
    // A log event means the snapshot has reached its mirrored lines, so everything before it has
    // arrived.
    ASSERT_TRUE(wait_for([&] { return reader.has("event: log"); }, 10s)) << reader.text();
    const std::string first = reader.text();
    EXPECT_LT(first.find("event: estado"), first.find("event: log"));
    EXPECT_NE(first.find(R"("conectado":true)"), std::string::npos) << first;
    EXPECT_NE(first.find("antes da página"), std::string::npos) << first;

    // Colour 255 must reach the page as "#ff0000". The text arrives unchanged inside the JSON.
    mirror_->append_line("<img src=x onerror=alert(1)>", 255, false);
    ASSERT_TRUE(wait_for([&] { return reader.has("event: linha"); }, 10s)) << reader.text();
    EXPECT_TRUE(reader.has(R"({"c":"#ff0000","t":"<img src=x onerror=alert(1)>"})")) << reader.text();

    page_->update_state([](dadosbrutos::page_state& s) { s.barra = "MQTT conectado"; });
    ASSERT_TRUE(wait_for([&] { return reader.has(R"("barra":"MQTT conectado")"); }, 10s)) << reader.text();

    // stop() must close the stream, so the reader's request finishes.
    page_->stop();
    EXPECT_TRUE(wait_for([&] { return reader.ended(); }, 10s));
}

// The flow history is kept while no page is open; a page gets all of it when it opens, then each new sample, with
// nothing lost or repeated in between.
TEST_F(ControlPage, FlowHistoryReachesAPageWhenItOpensThenGoesOnLive) {
    // t0 is two hours past the steady_clock epoch. ms turns t0 + k into milliseconds since that
    // epoch, the value expected in "t".
    const std::chrono::steady_clock::time_point t0{std::chrono::hours(2)};
    const auto ms = [&](std::chrono::seconds k) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>((t0 + k).time_since_epoch()).count());
    };
    dadosbrutos::flow_snapshot s;
    s.broker_connected = true;
    page_->publish_flow(s, t0);
    s.received = 25;
    s.written = 4;
    s.pending = 21;
    s.spool_records = 20;
    page_->publish_flow(s, t0 + 1s);

    sse_reader reader(port_, with_cookie());
    ASSERT_TRUE(wait_for([&] { return reader.has("event: log"); }, 10s)) << reader.text();
    const std::string first = reader.text();
    EXPECT_LT(first.find("event: estado"), first.find("event: fluxo"));
    EXPECT_LT(first.find("event: fluxo"), first.find("event: log"));
    // The first sample has no earlier one, so its rates r and g are null. The second derives r =
    // 25 received / 1 s = 25.0 and g = 4 written / 1 s = 4.0, and carries f = pending 21 and s =
    // spool 20.
    EXPECT_NE(first.find(R"({"amostras":[{"b":true,"d":false,"f":0,"g":null,"r":null,"s":0,"t":)" + ms(0s) +
                         R"(},{"b":true,"d":false,"f":21,"g":4.0,"r":25.0,"s":20,"t":)" + ms(1s) + "}]}"),
              std::string::npos)
        << first;
    // History kept before the page opened comes as one fluxo event, never as separate amostra
    // events.
    EXPECT_EQ(first.find("event: amostra"), std::string::npos);

    s.received = 28;
    s.broker_connected = false;
    // received goes from 25 to 28 over 2 s, giving r = 1.5. written stays at 4, giving g = 0.0.
    page_->publish_flow(s, t0 + 3s);  // two seconds later: 1.5 messages a second
    ASSERT_TRUE(wait_for([&] { return reader.has("event: amostra"); }, 10s)) << reader.text();
    EXPECT_TRUE(reader.has(R"(event: amostra
data: {"b":false,"d":false,"f":21,"g":0.0,"r":1.5,"s":20,"t":)" + ms(3s) + "}\n\n"))
        << reader.text();
}

TEST_F(ControlPage, TrimmingReachesThePageAsKeepNewest) {
    sse_reader reader(port_, with_cookie());
    ASSERT_TRUE(wait_for([&] { return reader.has("event: log"); }, 10s));
    // Appending trim_above + 1 lines after the one from SetUp pushes the mirror past its bound.
    // The page is then told how many of its newest lines to keep ("manter").
    for (std::size_t k = 0; k <= page_mirror::trim_above; ++k) mirror_->append_line("x", 0, true);
    ASSERT_TRUE(wait_for([&] { return reader.has(R"("manter":300)"); }, 10s));
    EXPECT_EQ(mirror_->lines().size(), page_mirror::keep_after_trim + 1);
}

// Requests no page sends are cut off before they cost anything, whoever sends them; the page goes on.
TEST_F(ControlPage, OversizedRequestsAreRefused) {
    struct Case {
        const char* name;
        std::string head;
        std::string filler;
        const char* status;
    };
    // Built by hand because these requests bypass httplib. The body case carries the right cookie,
    // so its refusal comes from size and not from access.
    const std::string cookie = "Cookie: dadosbrutos_" + std::to_string(port_) + "=" + page_->token() + "\r\n";
    // The three cases are header lines that never end (431), a request line that never ends (414),
    // and a Content-Length of 100000 (413).
    const Case cases[] = {
        {"header lines without end", "GET / HTTP/1.1\r\nHost: " + host() + "\r\n",
         "X-Enchimento: " + std::string(50, 'a') + "\r\n", "HTTP/1.1 431"},
        {"request line without end", "GET /", std::string(4096, 'a'), "HTTP/1.1 414"},
        {"body beyond the bound", "POST /acao/iniciar HTTP/1.1\r\nHost: " + host() + "\r\n" + cookie +
                                      "Content-Length: 100000\r\n\r\n",
         std::string(4096, '{'), "HTTP/1.1 413"},
    };
    for (const auto& k : cases) {
        dadosbrutos::testing::raw_http client(port_);
        ASSERT_TRUE(client.connected()) << k.name;
        // 4u << 20 is 4 MiB. The answer must come before the client is made to send that much.
        client.flood(k.head, k.filler, 4u << 20, 20s);
        const std::string answer = client.answer(5s);
        EXPECT_TRUE(answer.starts_with(k.status)) << k.name << ": " << answer.substr(0, 80);
    }
    // None of the oversized requests ran the action, and the server must still serve the page
    // afterwards.
    EXPECT_EQ(runs_.load(), 0);
    httplib::Client cli("127.0.0.1", port_);
    auto res = cli.Get("/?t=" + page_->token());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST(ControlPageHelpers, EscapingAndColours) {
    // All five of < > " ' & are escaped, with the single quote becoming &#39;.
    EXPECT_EQ(dadosbrutos::html_escape(R"(<a href="x">'&'</a>)"),
              "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
    EXPECT_EQ(dadosbrutos::css_color(0), "#000000");
    EXPECT_EQ(dadosbrutos::css_color(255), "#ff0000");
    EXPECT_EQ(dadosbrutos::css_color(dadosbrutos::clDanger), "#ff5b5b");
    // 39680 is 0x9B00: red sits in the low byte and green in the next, so 155 green becomes
    // "#009b00".
    EXPECT_EQ(dadosbrutos::css_color(39680), "#009b00");  // RGB(0, 155, 0)
    // Each call must yield a different token.
    EXPECT_NE(dadosbrutos::new_access_token(), dadosbrutos::new_access_token());
}

TEST(ControlPageStart, BusyPortIsReported) {
    control_page first(texts(), nullptr);
    first.start(0);
    control_page second(texts(), nullptr);
    // Starting on a port that is already bound must throw rather than fail silently. A null mirror
    // is accepted here.
    EXPECT_THROW(second.start(first.port()), std::runtime_error);
}

}  // namespace
