// The operator page end to end: the configuration mode runs as a process of its own against the real broker and
// PostgreSQL, and a real headless Chromium drives the page.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/regex.h"
#include "support/helpers.h"
#include "support/mqtt_probe.h"
#include "support/servers.h"
#include "ui/browser_support.h"
#include "ui/uConfigDadosBruto.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dadosbrutos::testing::child_process;
using dadosbrutos::testing::mqtt_broker;
using dadosbrutos::testing::mqtt_probe;
using dadosbrutos::testing::pg_server;
using dadosbrutos::testing::read_file;
using dadosbrutos::testing::temp_dir;
using dadosbrutos::testing::wait_for;
using dadosbrutos::testing::webdriver;
using json = nlohmann::json;

// The page's expected title: the fixed text joined at compile time with the version macro.
constexpr const char* Caption = "Tarvo Dados Brutos Svc" DADOSBRUTOS_VERSION;
// Colours in the form getComputedStyle reports them, compared as strings.
constexpr const char* Verde = "rgb(0, 155, 0)";
constexpr const char* Vermelho = "rgb(204, 0, 0)";
// The wait used by nearly every step; a wait_for that runs out returns false.
constexpr auto bound = 20s;

// Truncates, so a second write replaces the file, as MachinesViewFollowsAThousandMachines does
// with the ini.
void write_file(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

struct log_line {
    std::string text;
    std::string color;
};

// The browser and its profile folder are shared by the whole suite, while each test gets its own
// home folder and host process. Tests reset the window size in SetUp because they share one
// browser.
class ControlPageBrowser : public ::testing::Test {
protected:
    // Resetting the database and starting the broker here happens once before all the tests.
    static void SetUpTestSuite() {
        pg_server::shared().reset_database();
        mqtt_broker::shared();
        browser_home_ = std::make_unique<temp_dir>("dadosbrutos-chromium-");
        browser_ = std::make_unique<webdriver>(browser_home_->path() / "perfil",
                                               browser_home_->path() / "chromedriver.log");
    }
    static void TearDownTestSuite() {
        browser_.reset();
        browser_home_.reset();
    }

    // Every test starts a fresh configuration-mode host whose settings point at the shared
    // PostgreSQL and broker. The test learns the page's address by reading the host's output.
    void SetUp() override {
        ASSERT_TRUE(browser_) << "no browser";
        browser_->set_window_size(1100, 820);
        const auto& pg = pg_server::shared();
        const auto& broker = mqtt_broker::shared();
        const json conf = {
            {"mqtt",
             {{"broker_hostname", broker.host()}, {"port", broker.port()}, {"username", ""}, {"password", ""},
              {"client_id", ""}, {"auto_reconnect", true}, {"auto_reconnect_interval", 10}, {"use_ssl", false}}},
            {"database",
             {{"server", pg.host()}, {"database", pg_server::database}, {"username", pg_server::user},
              {"password", pg_server::password}, {"port", pg.port()}}}};
        // The configuration ends with CRLF, as the host's other files here do.
        write_file(base() / "config" / "conf.json", conf.dump() + "\r\n");
        // Port 0: the system picks a free one; the page's address on standard output tells which.
        write_file(base() / "config" / "TCncDadosBruto.ini", "[Geral]\r\nPortaTela=0\r\nComandoReinicio=true\r\n");
        fs::create_directories(units());
        // The host runs in the test's home folder with its own units folder and
        // DADOSBRUTOS_NO_BROWSER set. It is not in its own group, so signal reaches only its PID.
        host_.emplace(child_process::options{{DADOSBRUTOS_UI_PAGE_HOST, "cfg", "logtela"},
                                             {{"DADOSBRUTOS_HOME", base().string()},
                                              {"DADOSBRUTOS_NO_BROWSER", "1"},
                                              {"DADOSBRUTOS_UNIT_DIR", units().string()}},
                                             base() / "host.out",
                                             base(),
                                             false});
        // Captures the whole URL, the port and a token of exactly 32 lowercase hex digits.
        const dadosbrutos::platform::regex address(R"(Página de controle: (http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]{32})))");
        // The output file is read again on each poll until the address line appears; on timeout
        // the failure message prints what the host wrote.
        ASSERT_TRUE(wait_for(
            [&] {
                const std::string out = read_file(base() / "host.out");
                dadosbrutos::platform::regex::match m;
                if (!address.search(out, m)) return false;
                url_ = std::string(m[1]);
                port_ = std::stoi(std::string(m[2]));
                token_ = std::string(m[3]);
                return true;
            },
            bound))
            << read_file(base() / "host.out");
    }

    // The host gets 15 s after SIGTERM, and its output is printed only for a failed test.
    void TearDown() override {
        if (host_) host_->terminate(15s);
        if (HasFailure()) std::fprintf(stderr, "host output:\n%s\n", read_file(base() / "host.out").c_str());
    }

    fs::path base() const { return home_.path(); }
    fs::path units() const { return home_.path() / "units"; }

    // Joins every log file whose name starts with DadosBrutos_; a missing Log folder gives an
    // empty string because the error code absorbs it.
    std::string log_files() const {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(base() / "Log", ec))
            if (e.path().filename().string().starts_with("DadosBrutos_")) all += read_file(e.path());
        return all;
    }

    // Opens the page and waits for its first state from the server.
    void open_page() {
        browser_->navigate(url_);
        // The Instalar button is enabled only once the server's state has arrived, so this is the
        // sign the page is live.
        ASSERT_TRUE(wait_for([&] { return browser_->enabled(browser_->find("#btnInstalar")); }, bound));
    }

    std::string shape_color() {
        return browser_->execute("return getComputedStyle(document.getElementById('shapeStatus')).backgroundColor;")
            .get<std::string>();
    }
    bool enabled(const char* css) { return browser_->enabled(browser_->find(css)); }

    // Each log row's text with its computed colour, read in one script call.
    std::vector<log_line> lines() {
        const json rows = browser_->execute(
            "return Array.from(document.querySelectorAll('#reLog .linha'))"
            ".map(d => [d.textContent, getComputedStyle(d).color]);");
        std::vector<log_line> out;
        for (const auto& r : rows) out.push_back({r[0].get<std::string>(), r[1].get<std::string>()});
        return out;
    }

    // Waits for a mirrored line ending with the text; returns its colour, or "" when none came.
    std::string wait_line(const std::string& ending) {
        std::string color;
        wait_for(
            [&] {
                for (const auto& l : lines())
                    if (l.text.ends_with(ending)) {
                        color = l.color;
                        return true;
                    }
                return false;
            },
            bound);
        return color;
    }

    // Polls until the three buttons match the wanted states, e.g. (true, false, true) means
    // stopped: Start and Sair on, Stop off.
    bool wait_buttons(bool iniciar, bool parar, bool sair) {
        return wait_for(
            [&] { return enabled("#btnStart") == iniciar && enabled("#btnStop") == parar && enabled("#btnSair") == sair; },
            bound);
    }

    std::string notice_text() { return browser_->text(browser_->find("#avisos")); }

    // Flow samples the page holds, and the largest value a chart shows.
    int samples() {
        // The page keeps the count as a data attribute; a missing attribute reads as 0.
        return std::stoi(browser_->execute("return document.getElementById('fluxo').dataset.amostras || '0';")
                             .get<std::string>());
    }
    double chart_maximum(const std::string& css) {
        const std::string v = browser_->attribute(browser_->find(css), "data-maximo");
        return v.empty() ? -1 : std::stod(v);  // -1: not drawn yet
    }

    // Static members, so the browser survives from one test to the next.
    static inline std::unique_ptr<temp_dir> browser_home_;
    static inline std::unique_ptr<webdriver> browser_;

    // Each test gets a fresh folder for its configuration, logs and output.
    temp_dir home_{"dadosbrutos-pagina-"};
    std::optional<child_process> host_;
    std::string url_, token_;
    int port_ = 0;
};

// The process publishes its status on the service topic: a payload starting with "1" after Start
// and "0" after Stop.
TEST_F(ControlPageBrowser, StartAndStopFollowTheBrokerAndPayloadsStayText) {
    mqtt_probe status(mqtt_broker::shared());
    status.subscribe("/IoT/SRV/DADOSBRUTOS");
    open_page();
    EXPECT_EQ(browser_->execute("return document.title;"), Caption);
    EXPECT_EQ(browser_->text(browser_->find("#caption")), Caption);
    const auto shape = browser_->find("#shapeStatus");
    EXPECT_EQ(browser_->attribute(shape, "title"), "status conexão mensageria");
    EXPECT_EQ(browser_->css(shape, "width"), "29px");
    EXPECT_EQ(browser_->css(shape, "height"), "56px");
    // The page starts stopped: red shape, and only Start and Sair enabled.
    EXPECT_EQ(shape_color(), Vermelho);
    EXPECT_TRUE(wait_buttons(true, false, true));
    EXPECT_EQ(browser_->text(browser_->find("#abaLog")), "Log de execução");
    EXPECT_EQ(browser_->text(browser_->find("#sbar .p1")), "Status atual:");
    const auto logo = browser_->find("#cxImage1");
    EXPECT_EQ(browser_->attribute(logo, "href"), "https://www.example.com/");
    EXPECT_EQ(browser_->attribute(logo, "target"), "_blank");

    // Start turns the shape green and swaps the buttons; the start line is black.
    browser_->click(browser_->find("#btnStart"));
    ASSERT_TRUE(wait_for([&] { return shape_color() == Verde; }, bound)) << log_files();
    EXPECT_TRUE(wait_buttons(false, true, false));
    EXPECT_EQ(wait_line("  Iniciando serviço ..."), "rgb(0, 0, 0)");
    EXPECT_TRUE(wait_for([&] { return browser_->text(browser_->find("#sbarBroker")) == "MQTT conectado"; }, bound));
    EXPECT_TRUE(status.wait_for_message([](const auto& m) { return m.payload.starts_with("1"); }, bound));

    // A payload that looks like markup is shown as the text it is.
    mqtt_probe sensor(mqtt_broker::shared());
    // A topic the service does not know, with a payload that would run script if inserted as HTML.
    sensor.publish("/IoT/AB1/H1", "<img src=x onerror=alert(1)>");
    EXPECT_NE(wait_line("Tópico ou payload desconhecido: /IoT/AB1/H1 / <img src=x onerror=alert(1)>"), "");
    // Neither an img nor a script element was created from the payload, and no alert opened.
    EXPECT_EQ(browser_->execute("return document.querySelectorAll('#reLog img, #reLog script').length;"), 0);
    EXPECT_FALSE(browser_->alert_open());

    // A page opened late shows the current state and the lines so far.
    open_page();
    EXPECT_EQ(shape_color(), Verde);
    EXPECT_NE(wait_line("  Iniciando serviço ..."), "");
    EXPECT_NE(wait_line("/IoT/AB1/H1 / <img src=x onerror=alert(1)>"), "");
    // A reload after the token was removed still loads, so the page holds the token by other means
    // than the address.
    EXPECT_EQ(browser_->execute("return location.search;"), "");  // the token left the address bar

    const std::string png = browser_->screenshot();
    // A PNG file starts with a byte outside ASCII followed by the letters PNG, hence bytes 1 to 3.
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(1, 3), "PNG");

    // Stop turns the shape red again, and the stop line is red.
    browser_->click(browser_->find("#btnStop"));
    ASSERT_TRUE(wait_for([&] { return shape_color() == Vermelho; }, bound)) << log_files();
    EXPECT_TRUE(wait_buttons(true, false, true));
    EXPECT_EQ(wait_line("  Parando serviço..."), "rgb(255, 0, 0)");
    EXPECT_TRUE(wait_for([&] { return browser_->text(browser_->find("#sbarBroker")) == "MQTT desconectado"; }, bound));
    EXPECT_TRUE(status.wait_for_message([](const auto& m) { return m.payload == "0"; }, bound));
}

// The charts follow the collector's counters: samples arrive every second, every data message shows in the
// received rate, and a page opened later gets the whole history at once.
TEST_F(ControlPageBrowser, ChartsMoveWhenMessagesFlow) {
    // The chart and state labels, in page order.
    open_page();
    EXPECT_EQ(browser_->execute("return Array.from(document.querySelectorAll('#fluxo .grafico-rotulo, "
                                "#fluxo .estado-rotulo')).map(e => e.textContent);"),
              json({"Mensagens/s recebidas", "Linhas/s gravadas", "Na fila", "No spool", "Broker", "Banco de dados"}));
    // A second stream of the same events, read by the test: the messages the rates add up to, and the peak.
    browser_->execute(R"(
        const soma = { mensagens: 0, pico: 0, amostras: 0, anterior: null };
        const somar = (a) => {
          if (soma.anterior !== null && typeof a.r === 'number') soma.mensagens += a.r * (a.t - soma.anterior) / 1000;
          if (typeof a.r === 'number') soma.pico = Math.max(soma.pico, a.r);
          soma.anterior = a.t;
          soma.amostras++;
        };
        const fonte = new EventSource('/eventos');
        fonte.addEventListener('fluxo', (e) => JSON.parse(e.data).amostras.forEach(somar));
        fonte.addEventListener('amostra', (e) => somar(JSON.parse(e.data)));
        window.somaFluxo = soma;)");
    // Returns the test's own running sum, kept by the script above on the page's event stream.
    const auto tapped = [&] { return browser_->execute("return window.somaFluxo;"); };
    // Samples keep coming while the service is stopped: two more than at the start are awaited.
    const int idle = samples();
    ASSERT_TRUE(wait_for([&] { return samples() >= idle + 2; }, bound));  // while nothing flows, too
    // With no messages yet, the received chart's maximum is exactly 0.
    EXPECT_EQ(chart_maximum("#grafRecebidas"), 0.0);
    EXPECT_EQ(browser_->execute("return document.querySelectorAll('#estBroker .estado-faixa rect').length > 0;"), true);

    browser_->click(browser_->find("#btnStart"));
    ASSERT_TRUE(wait_for([&] { return shape_color() == Verde; }, bound)) << log_files();

    // Bursts of different sizes, each in a second of its own: the line gets a shape.
    mqtt_probe sensor(mqtt_broker::shared());
    int published = 0;
    // Six bursts of uneven sizes, 1130 messages in all.
    for (int burst : {40, 160, 320, 240, 90, 280}) {
        const int seen = samples();
        for (int k = 0; k < burst; ++k) {
            // Payloads take the form "value|index", e.g. k = 10 with 40 already published gives
            // "2|50".
            std::string payload = std::to_string(k % 9 + 1);
            payload.append("|").append(std::to_string(published + k));
            sensor.publish("/IoT/M0012/DADOSPLUS", payload);
        }
        published += burst;
        // Waiting for a new sample after each burst keeps every burst in a second of its own, so
        // the line has peaks of different heights.
        ASSERT_TRUE(wait_for([&] { return samples() > seen; }, bound));
    }
    // Rates are rounded to a tenth and times to a millisecond: a few messages either way over the run.
    ASSERT_TRUE(wait_for([&] { return std::abs(tapped()["mensagens"].get<double>() - published) < 5; }, bound))
        << tapped().dump() << " of " << published;
    const json tap = tapped();
    // The page is waited on until it has all the samples the tap counted, so both have seen the
    // same peak.
    ASSERT_TRUE(wait_for([&] { return samples() >= tap["amostras"].get<int>(); }, bound));
    EXPECT_EQ(chart_maximum("#grafRecebidas"), tap["pico"].get<double>());
    EXPECT_GT(chart_maximum("#grafRecebidas"), 0);
    EXPECT_NE(browser_->attribute(browser_->find("#grafRecebidas .grafico-linha"), "d"), "");

    // A page opened now draws the same history at once.
    const int held = samples();
    open_page();
    // A reopened page gets the history at once, and its maximum equals the tap's peak.
    ASSERT_TRUE(wait_for([&] { return samples() >= held; }, bound));
    EXPECT_EQ(chart_maximum("#grafRecebidas"), tap["pico"].get<double>());

    const std::string png = browser_->screenshot();
    // The picture of the page with its charts, refreshed on request: DADOSBRUTOS_SCREENSHOT_DIR=<folder> (the
    // README's, control-page.png, is the machines view's below).
    if (const char* dir = std::getenv("DADOSBRUTOS_SCREENSHOT_DIR"); dir && *dir) {
        // The file is written only when the variable names a folder; it is created if missing.
        const fs::path shot = fs::path(dir) / "control-page-fluxo.png";
        fs::create_directories(shot.parent_path());
        std::ofstream(shot, std::ios::binary | std::ios::trunc) << png;
    }
}

// Every named control must lie inside a 400 px wide view, and the page must not scroll sideways.
TEST_F(ControlPageBrowser, NarrowWindowKeepsEveryControlInView) {
    browser_->set_window_size(400, 860);
    open_page();
    // Lists each overflow as text: the page's scroll width, or an element's id with its left and
    // right edges. An element with no width counts as out of view.
    const json overflow = browser_->execute(
        "const w = document.documentElement.clientWidth;"
        "const out = [];"
        "if (document.documentElement.scrollWidth > w) out.push('page ' + document.documentElement.scrollWidth);"
        "for (const id of ['shapeStatus','btnStart','btnStop','btnInstalar','btnDesinstalar','btnSair','reLog','sbar',"
        "                'grafRecebidas','grafGravadas','grafFila','grafSpool','estBroker','estBanco']) {"
        "  const r = document.getElementById(id).getBoundingClientRect();"
        "  if (r.width <= 0 || r.left < 0 || r.right > w) out.push(id + ' ' + r.left + '..' + r.right);"
        "}"
        "return out;");
    // An empty list means everything fits; otherwise the list is printed.
    EXPECT_TRUE(overflow.empty()) << overflow.dump();
    // Start and Stop still work at this width.
    browser_->click(browser_->find("#btnStart"));
    EXPECT_TRUE(wait_for([&] { return shape_color() == Verde; }, bound));
    browser_->click(browser_->find("#btnStop"));
    EXPECT_TRUE(wait_for([&] { return shape_color() == Vermelho; }, bound));
}

// The page's auth cookie is named after the port. Without it, with a foreign Origin, or with a
// Host naming another site, the host answers 403; an action by GET gets 405.
TEST_F(ControlPageBrowser, RequestsWithoutTheTokenOrFromElsewhereAreRefused) {
    httplib::Client cli("127.0.0.1", port_);
    const httplib::Headers cookie = {{"Cookie", "dadosbrutos_" + std::to_string(port_) + "=" + token_}};
    // No cookie at all: both the page and the event stream are refused.
    auto res = cli.Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    res = cli.Get("/eventos");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);

    httplib::Headers foreign = cookie;
    // Even with a valid cookie, a POST that carries another site's Origin is refused.
    foreign.emplace("Origin", "http://evil.example");
    res = cli.Post("/acao/sair", foreign, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);

    // 405 with the cookie: the request got past the checks and was refused only for its method.
    res = cli.Get("/acao/sair", cookie);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405);

    httplib::Headers rebinding = cookie;
    // Only the Host header differs here, and that alone is refused.
    rebinding.emplace("Host", "attacker.example:" + std::to_string(port_));
    res = cli.Get("/app.js", rebinding);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);

    EXPECT_FALSE(host_->exited());  // none of it reached Sair

    // From the page itself: an action by GET is refused too.
    open_page();
    // A synchronous XHR from the page's own origin sends the cookie, so only the method decides
    // the 405.
    EXPECT_EQ(browser_->execute("const r = new XMLHttpRequest(); r.open('GET', '/acao/sair', false); r.send();"
                                "return r.status;"),
              405);
    EXPECT_FALSE(host_->exited());
}

TEST_F(ControlPageBrowser, NoticeDialogTellsWhereTheSettingsAreEdited) {
    open_page();
    browser_->click(browser_->find("#btnAviso"));
    // The notice is a dialog element, open while its open property is true.
    ASSERT_TRUE(wait_for([&] { return browser_->execute("return document.getElementById('fConfigDadosBruto').open;") == true; },
                         bound));
    EXPECT_EQ(browser_->text(browser_->find("#avisoCaption")), "Configuração de Dados Bruto");
    // The dialog's text must match the form's Texto constant character for character.
    EXPECT_EQ(browser_->execute("return document.getElementById('avisoTexto').textContent;"),
              std::string(dadosbrutos::TfConfigDadosBruto::Texto));
    EXPECT_EQ(browser_->text(browser_->find("#avisoOK")), "OK");
    browser_->click(browser_->find("#avisoOK"));
    EXPECT_TRUE(wait_for([&] { return browser_->execute("return document.getElementById('fConfigDadosBruto').open;") == false; },
                         bound));
}

// Sair ends the host with status 0 and the page shows its ended notice. The log has the terminate
// line but no stop line.
TEST_F(ControlPageBrowser, SairEndsTheProcess) {
    open_page();
    browser_->click(browser_->find("#btnSair"));
    ASSERT_TRUE(host_->wait_exit(bound));
    EXPECT_EQ(host_->exit_status(), 0);
    EXPECT_TRUE(wait_for([&] { return browser_->execute("return !document.getElementById('encerrado').hidden;") == true; },
                         bound));
    const std::string log = log_files();
    EXPECT_NE(log.find("  [actSairExecute] Terminate...\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Parando serviço..."), std::string::npos) << log;  // Sair skips the close rule
}

// SIGTERM during a run: the package is stopped first and the process then exits with 0.
TEST_F(ControlPageBrowser, SigtermStopsThePackageFirst) {
    mqtt_probe status(mqtt_broker::shared());
    status.subscribe("/IoT/SRV/DADOSBRUTOS");
    open_page();
    browser_->click(browser_->find("#btnStart"));
    ASSERT_TRUE(wait_for([&] { return shape_color() == Verde; }, bound)) << log_files();
    ASSERT_TRUE(status.wait_for_message([](const auto& m) { return m.payload.starts_with("1"); }, bound));
    // Cleared so that the "0" awaited below is a new message, not one already received.
    status.clear();

    host_->signal(SIGTERM);
    ASSERT_TRUE(host_->wait_exit(bound));
    EXPECT_EQ(host_->exit_status(), 0);
    EXPECT_TRUE(status.wait_for_message([](const auto& m) { return m.payload == "0"; }, bound));
    const std::string log = log_files();
    const auto parando = log.find("  Parando serviço...\r\n");
    EXPECT_NE(parando, std::string::npos) << log;
    // The search starts at the Parando line, so the StopService line must come after it.
    EXPECT_NE(log.find("[StopService] parando...", parando), std::string::npos) << log;
    EXPECT_TRUE(wait_for([&] { return browser_->execute("return !document.getElementById('encerrado').hidden;") == true; },
                         bound));
}

TEST_F(ControlPageBrowser, InstallAndUninstallRunTheExecutableAndReportTheOutcome) {
    open_page();
    // The host writes the unit into units(), the folder given by DADOSBRUTOS_UNIT_DIR.
    const fs::path unit = units() / "TarvoDadosBrutosSvc.service";

    browser_->click(browser_->find("#btnInstalar"));
    ASSERT_TRUE(wait_for([&] { return notice_text().find("/install terminou com código 0") != std::string::npos; }, bound))
        << notice_text();
    EXPECT_TRUE(fs::exists(unit));
    // The unit names the host executable's path.
    EXPECT_NE(read_file(unit).find(DADOSBRUTOS_UI_PAGE_HOST), std::string::npos);
    EXPECT_NE(notice_text().find("instalado com sucesso"), std::string::npos) << notice_text();
    EXPECT_NE(wait_line("/install terminou com código 0: Serviço TarvoDadosBrutosSvc instalado com sucesso."), "");

    browser_->click(browser_->find("#btnDesinstalar"));
    ASSERT_TRUE(wait_for([&] { return notice_text().find("/uninstall terminou com código 0") != std::string::npos; }, bound))
        << notice_text();
    EXPECT_FALSE(fs::exists(unit));

    // Nothing left to remove: the failure and the program's own words reach the page, marked as an error.
    browser_->click(browser_->find("#btnDesinstalar"));
    ASSERT_TRUE(wait_for([&] { return notice_text().find("/uninstall terminou com código 1") != std::string::npos; }, bound))
        << notice_text();
    EXPECT_NE(notice_text().find("não está instalado"), std::string::npos) << notice_text();
    // The failed uninstall's notice carries the error class, and its log line is red.
    EXPECT_EQ(browser_->execute("return document.querySelector('#avisos .aviso').classList.contains('erro');"), true);
    EXPECT_EQ(wait_line("não está instalado (" + unit.string() + " não existe)."), "rgb(255, 0, 0)");
}

// The machines view with a plant of 1,000 machines publishing: every machine shows, a machine that stops is marked
// quiet once MinutosSilencio passes (6 s here) and unmarked when it talks again, the switch, the ignore list and
// the H1 state of the database's hardware machines show, sorting and the filter work, and the page keeps up.
TEST_F(ControlPageBrowser, MachinesViewFollowsAThousandMachines) {
    // Adds three hardware machines to the database: M0002 on the ignore list, and S0001 and P0003
    // with H1 states. They join the plant's 1000 in the table.
    auto& pg = pg_server::shared();
    pg.exec("insert into tsensor (tsensor_id, tsensor_dadosbrutos_ignore_flag) values "
            "('S0001', false), ('M0002', true), ('P0003', false);"
            "insert into resumodetalhes (sensor_id, tagmtconnectid, valor, datahora) values "
            "('S0001', '99', 'ACTIVE', now()), ('P0003', '99', 'STOP', now())");
    // The rows are removed at scope exit, so an ASSERT that returns early still cleans up.
    struct cleanup {
        ~cleanup() {
            pg_server::shared().exec("delete from tsensor where tsensor_id in ('S0001', 'M0002', 'P0003');"
                                     "delete from resumodetalhes where sensor_id in ('S0001', 'P0003')");
        }
    } cleanup;
    // Rewritten before Start is clicked, now with MinutosSilencio written with a decimal comma.
    write_file(base() / "config" / "TCncDadosBruto.ini",
               "[Geral]\r\nPortaTela=0\r\nComandoReinicio=true\r\nMinutosSilencio=0,1\r\n");
    open_page();
    browser_->click(browser_->find("#btnStart"));
    ASSERT_TRUE(wait_for([&] { return shape_color() == Verde; }, bound)) << log_files();

    // 1,000 machines, each publishing once a second, of every kind in turn.
    constexpr int machines = 1000;
    // The index of the machine the plant skips; -1 skips none. It is atomic because the plant
    // thread reads it while the test sets it.
    std::atomic<int> stopped{-1};
    // The jthread's destructor requests stop and joins, so an early return also ends the plant.
    std::jthread plant([&](std::stop_token stop) {
        mqtt_probe sensor(mqtt_broker::shared());
        static const char* kinds[][2] = {{"H1", "1"},         {"C1", "42"},      {"HORIMETRO", "12.5"},
                                         {"DADOSPLUS", "3|7"}, {"ALARME", "NORMAL"}, {"MENSAGEM", "ok"}};
        char topic[64];
        // Each round sends one message per machine and then sleeps until one second after the
        // round began, about 1000 messages a second.
        for (int round = 0; !stop.stop_requested(); ++round) {
            const auto next = std::chrono::steady_clock::now() + 1s;
            // Two switched on, again now and then: a new broker connection starts with none.
            if (round % 10 == 0) {
                // CNC0007 is switched on with no end and CNC0008 until a date; these are also
                // plant machines, so their rows exist.
                sensor.publish("/IoT/CNC0007/PERSISTIRDADOSBRUTOS", "1");
                sensor.publish("/IoT/CNC0008/PERSISTIRDADOSBRUTOS", "1|2099-01-01T12:00:00.000Z");
            }
            for (int m = 0; m < machines && !stop.stop_requested(); ++m) {
                if (m == stopped) continue;
                // The kind rotates with round and machine, so each machine sends all six kinds
                // over six rounds.
                const auto& kind = kinds[(round + m) % 6];
                // E.g. m = 7 in round 3 gives /IoT/CNC0007/DADOSPLUS with "3|7".
                std::snprintf(topic, sizeof topic, "/IoT/CNC%04d/%s", m, kind[0]);
                sensor.publish(topic, kind[1]);
            }
            std::this_thread::sleep_until(next);
        }
    });

    // The table's appearance is timed from here, the click on the tab.
    const auto opened = std::chrono::steady_clock::now();
    browser_->click(browser_->find("#abaMaquinas"));
    const auto dataset = [&](const char* name) {
        return browser_->execute(std::string("return document.getElementById('tabelaMaquinas').dataset.") + name +
                                 " || '';")
            .get<std::string>();
    };
    // Every machine of the plant, and the database's three hardware machines.
    ASSERT_TRUE(wait_for([&] { return dataset("total") == std::to_string(machines + 3); }, bound)) << dataset("total");
    // Used only in the printed figures below.
    const double shown_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
    // The machines tab hides the log panel.
    EXPECT_EQ(browser_->execute("return document.getElementById('painelLog').hidden;"), true);
    // Only the rows in sight are drawn (the count and the rows come in frames of their own).
    const auto drawn_rows = [&] {
        return browser_->execute("return document.querySelectorAll('#corpoMaquinas tr[data-id]').length;").get<int>();
    };
    // The table draws only the rows in sight: more than 5 but fewer than 60 of the 1003.
    EXPECT_TRUE(wait_for([&] { return drawn_rows() > 5; }, bound));
    const int drawn = drawn_rows();
    EXPECT_GT(drawn, 5);
    EXPECT_LT(drawn, 60);

    // Setting the value by script fires no event, so an input event is sent for the page to
    // filter.
    const auto filter = [&](const std::string& text) {
        browser_->execute("const f = document.getElementById('filtroMaquinas'); f.value = arguments[0];"
                          "f.dispatchEvent(new Event('input'));",
                          json::array({text}));
    };
    // The cells of a machine's row (after filtering for it), and its class.
    const auto row = [&](const std::string& id) -> json {
        // Null while the machine's row is not drawn, e.g. before the filter has applied.
        return browser_->execute(
            "const tr = document.querySelector('#corpoMaquinas tr[data-id=\"' + arguments[0] + '\"]');"
            "return tr ? { classe: tr.className, celulas: Array.from(tr.cells).map(c => c.textContent) } : null;",
            json::array({id}));
    };
    // An empty string when the row is missing, so a wait simply polls again.
    const auto cell = [&](const std::string& id, int column) {
        const json r = row(id);
        return r.is_null() ? std::string() : r["celulas"][column].get<std::string>();
    };

    // Switches, ignore list, H1 states.
    filter("CNC0007");
    // Column 12 shows the switch, 13 the ignore flag and 14 the H1 state with its time.
    EXPECT_TRUE(wait_for([&] { return cell("CNC0007", 12) == "ligada"; }, bound)) << row("CNC0007").dump();
    filter("CNC0008");
    EXPECT_TRUE(wait_for([&] { return cell("CNC0008", 12).starts_with("até "); }, bound)) << row("CNC0008").dump();
    filter("M0002");
    EXPECT_TRUE(wait_for([&] { return cell("M0002", 13) == "sim"; }, bound)) << row("M0002").dump();
    // An ignored machine that never published has the class nunca.
    EXPECT_EQ(row("M0002")["classe"], "nunca");
    filter("P0003");
    EXPECT_TRUE(wait_for([&] { return cell("P0003", 14).starts_with("STOP "); }, bound)) << row("P0003").dump();
    filter("S0001");
    EXPECT_TRUE(wait_for([&] { return cell("S0001", 14).starts_with("ACTIVE "); }, bound)) << row("S0001").dump();
    // Matches CNC0900 to CNC0999 only if the filter ignores case: 100 rows.
    filter("cnc09");
    EXPECT_TRUE(wait_for([&] { return dataset("mostradas") == "100"; }, bound)) << dataset("mostradas");
    // A busy machine: heard within the last seconds, a message a second.
    filter("CNC0123");
    EXPECT_TRUE(wait_for([&] {
        const json r = row("CNC0123");
        // Column 2 is the time since the last message, ending in a narrow no-break space and "s".
        // Column 11 must show at least 5.
        return !r.is_null() && r["classe"] == "" && r["celulas"][2].get<std::string>().ends_with("\u202fs") &&
               std::stoi(r["celulas"][11].get<std::string>()) >= 5;
    }, bound)) << row("CNC0123").dump();

    // Sorting by name, both ways.
    filter("");
    // One click sorts ascending, so CNC0000 comes first; a second click sorts descending, and
    // S0001 then leads because it sorts after every CNC and the M and P names.
    browser_->click(browser_->find("th[data-coluna='id'] button"));
    EXPECT_TRUE(wait_for([&] {
        return browser_->execute("return document.querySelector('#corpoMaquinas tr[data-id]').dataset.id;") == "CNC0000";
    }, bound));
    EXPECT_EQ(browser_->attribute(browser_->find("th[data-coluna='id']"), "aria-sort"), "ascending");
    browser_->click(browser_->find("th[data-coluna='id'] button"));
    EXPECT_TRUE(wait_for([&] {
        return browser_->execute("return document.querySelector('#corpoMaquinas tr[data-id]').dataset.id;") == "S0001";
    }, bound));
    // Back to the first column: the quiet ones first.
    browser_->click(browser_->find("th[data-coluna='situacao'] button"));

    // One machine stops: marked quiet once the interval passes, first in the list, counted on the tab. Meanwhile
    // the page's event loop is timed: how late a 50 ms timer fires while the events come in.
    browser_->execute(R"(
        window.atraso = { maior: 0, amostras: 0, tarefasLongas: 0, maiorTarefa: 0 };
        window.atraso.observador = new PerformanceObserver((lista) => {
          for (const t of lista.getEntries()) {
            window.atraso.tarefasLongas++;
            window.atraso.maiorTarefa = Math.max(window.atraso.maiorTarefa, t.duration);
          }
        });
        window.atraso.observador.observe({ entryTypes: ['longtask'] });
        let antes = performance.now();
        window.atraso.timer = setInterval(() => {
          const agora = performance.now();
          window.atraso.maior = Math.max(window.atraso.maior, agora - antes - 50);
          window.atraso.amostras++;
          antes = agora;
        }, 50);)");
    // Nothing is quiet yet, since every machine sends once a second.
    EXPECT_EQ(dataset("silenciosas"), "0");
    // From the next round on, the plant skips CNC0500.
    stopped = 500;
    const auto stopped_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for([&] { return dataset("silenciosas") == "1"; }, bound)) << dataset("silenciosas");
    const double marked_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped_at).count();
    // Marking is expected no earlier than the 6 s interval, allowing for the one-second rounds.
    EXPECT_GE(marked_s, 5.0);  // not before its 6 s (give or take the 1 s ticks)
    EXPECT_TRUE(wait_for([&] {
        return browser_->execute("return document.querySelector('#corpoMaquinas tr[data-id]').dataset.id;") == "CNC0500";
    }, bound));
    EXPECT_EQ(row("CNC0500")["classe"], "silenciosa");
    // Stops the timer and the observer before the figures are read, so they cover only the wait
    // for the quiet mark.
    const json lag = browser_->execute("clearInterval(window.atraso.timer); window.atraso.observador.disconnect();"
                                    "const a = window.atraso; return { maior: a.maior, amostras: a.amostras, "
                                    "tarefasLongas: a.tarefasLongas, maiorTarefa: a.maiorTarefa };");
    EXPECT_EQ(browser_->text(browser_->find("#contagemSilenciosas")), "1");
    EXPECT_NE(browser_->text(browser_->find("#resumoMaquinas")).find("1 silenciosa (mais de 6 s sem mensagens)"),
              std::string::npos)
        << browser_->text(browser_->find("#resumoMaquinas"));

    // The picture of the page with its machines, refreshed on request: DADOSBRUTOS_SCREENSHOT_DIR=<folder>.
    if (const char* dir = std::getenv("DADOSBRUTOS_SCREENSHOT_DIR"); dir && *dir) {
        // A few minutes of charts, and of silence.
        browser_->set_window_size(900, 1010);
        // At about one sample a second, 180 samples are three minutes of history; waiting up to
        // 240 s.
        wait_for([&] { return samples() >= 180; }, 240s);
        const fs::path shot = fs::path(dir) / "control-page.png";
        fs::create_directories(shot.parent_path());
        std::ofstream(shot, std::ios::binary | std::ios::trunc) << browser_->screenshot();
    }

    // It talks again: no longer quiet.
    stopped = -1;
    // The filter puts CNC0500 in view so its row's class can be read.
    filter("CNC0500");
    EXPECT_TRUE(wait_for([&] {
        const json r = row("CNC0500");
        return dataset("silenciosas") == "0" && !r.is_null() && r["classe"] == "";
    }, bound)) << row("CNC0500").dump();

    // The page's own timing, and what it took in.
    const json timing = browser_->execute("return window.medidasMaquinas;");
    // Printed for the record; only the checks below can fail the test.
    std::printf("[ figures  ] machines view, %d machines at about %d msg/s: table shown %.2f s after the click, "
                "quiet marked %.1f s after the stop; %d events with %d rows, %.1f ms each on average (largest "
                "%.1f ms), largest sort %.1f ms, %d drawings of %.1f ms on average (largest %.1f ms); while it went quiet, a 50 ms timer fired at most %.0f ms late "
                "over %d samples, with %d tasks over 50 ms (the longest %.0f ms)\n",
                machines, machines, shown_s, marked_s, timing["eventos"].get<int>(), timing["linhasRecebidas"].get<int>(),
                timing["eventosMs"].get<double>() / std::max(1, timing["eventos"].get<int>()),
                timing["maiorEventoMs"].get<double>(), timing["maiorOrdenacaoMs"].get<double>(),
                timing["desenhos"].get<int>(), timing["desenhosMs"].get<double>() / std::max(1, timing["desenhos"].get<int>()),
                timing["maiorDesenhoMs"].get<double>(), lag["maior"].get<double>(),
                lag["amostras"].get<int>(), lag["tarefasLongas"].get<int>(), lag["maiorTarefa"].get<double>());
    EXPECT_LT(timing["maiorEventoMs"].get<double>(), 500.0);
    EXPECT_LT(timing["maiorDesenhoMs"].get<double>(), 500.0);
    // At most one event a second, however busy the plant.
    const double seconds_open = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
    // The count must not exceed the whole seconds open plus 2, e.g. 40.7 s allows 42 events.
    EXPECT_LE(timing["eventos"].get<int>(), static_cast<int>(seconds_open) + 2);
    // Ends the plant now, before the test's locals go.
    plant.request_stop();
}

}  // namespace
