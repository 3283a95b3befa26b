// The operator page end to end: the configuration mode runs as a process of its own against the real broker and
// PostgreSQL, and a real headless Chromium drives the page.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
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

constexpr const char* Caption = "Tarvo Dados Brutos Svc" DADOSBRUTOS_VERSION;
constexpr const char* Verde = "rgb(0, 155, 0)";
constexpr const char* Vermelho = "rgb(204, 0, 0)";
constexpr auto bound = 20s;

void write_file(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

struct log_line {
    std::string text;
    std::string color;
};

class ControlPageBrowser : public ::testing::Test {
protected:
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
        write_file(base() / "config" / "conf.json", conf.dump() + "\r\n");
        // Port 0: the system picks a free one; the page's address on standard output tells which.
        write_file(base() / "config" / "TCncDadosBruto.ini", "[Geral]\r\nPortaTela=0\r\nComandoReinicio=true\r\n");
        fs::create_directories(units());
        host_.emplace(child_process::options{{DADOSBRUTOS_UI_PAGE_HOST, "cfg", "logtela"},
                                             {{"DADOSBRUTOS_HOME", base().string()},
                                              {"DADOSBRUTOS_NO_BROWSER", "1"},
                                              {"DADOSBRUTOS_UNIT_DIR", units().string()}},
                                             base() / "host.out",
                                             base(),
                                             false});
        const dadosbrutos::platform::regex address(R"(Página de controle: (http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]{32})))");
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

    void TearDown() override {
        if (host_) host_->terminate(15s);
        if (HasFailure()) std::fprintf(stderr, "host output:\n%s\n", read_file(base() / "host.out").c_str());
    }

    fs::path base() const { return home_.path(); }
    fs::path units() const { return home_.path() / "units"; }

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
        ASSERT_TRUE(wait_for([&] { return browser_->enabled(browser_->find("#btnInstalar")); }, bound));
    }

    std::string shape_color() {
        return browser_->execute("return getComputedStyle(document.getElementById('shapeStatus')).backgroundColor;")
            .get<std::string>();
    }
    bool enabled(const char* css) { return browser_->enabled(browser_->find(css)); }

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

    bool wait_buttons(bool iniciar, bool parar, bool sair) {
        return wait_for(
            [&] { return enabled("#btnStart") == iniciar && enabled("#btnStop") == parar && enabled("#btnSair") == sair; },
            bound);
    }

    std::string notice_text() { return browser_->text(browser_->find("#avisos")); }

    // Flow samples the page holds, and the largest value a chart shows.
    int samples() {
        return std::stoi(browser_->execute("return document.getElementById('fluxo').dataset.amostras || '0';")
                             .get<std::string>());
    }
    double chart_maximum(const std::string& css) {
        const std::string v = browser_->attribute(browser_->find(css), "data-maximo");
        return v.empty() ? -1 : std::stod(v);  // -1: not drawn yet
    }

    static inline std::unique_ptr<temp_dir> browser_home_;
    static inline std::unique_ptr<webdriver> browser_;

    temp_dir home_{"dadosbrutos-pagina-"};
    std::optional<child_process> host_;
    std::string url_, token_;
    int port_ = 0;
};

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
    EXPECT_EQ(shape_color(), Vermelho);
    EXPECT_TRUE(wait_buttons(true, false, true));
    EXPECT_EQ(browser_->text(browser_->find("#abaLog")), "Log de execução");
    EXPECT_EQ(browser_->text(browser_->find("#sbar .p1")), "Status atual:");
    const auto logo = browser_->find("#cxImage1");
    EXPECT_EQ(browser_->attribute(logo, "href"), "https://www.example.com/");
    EXPECT_EQ(browser_->attribute(logo, "target"), "_blank");

    browser_->click(browser_->find("#btnStart"));
    ASSERT_TRUE(wait_for([&] { return shape_color() == Verde; }, bound)) << log_files();
    EXPECT_TRUE(wait_buttons(false, true, false));
    EXPECT_EQ(wait_line("  Iniciando serviço ..."), "rgb(0, 0, 0)");
    EXPECT_TRUE(wait_for([&] { return browser_->text(browser_->find("#sbarBroker")) == "MQTT conectado"; }, bound));
    EXPECT_TRUE(status.wait_for_message([](const auto& m) { return m.payload.starts_with("1"); }, bound));

    // A payload that looks like markup is shown as the text it is.
    mqtt_probe sensor(mqtt_broker::shared());
    sensor.publish("/IoT/AB1/H1", "<img src=x onerror=alert(1)>");
    EXPECT_NE(wait_line("Tópico ou payload desconhecido: /IoT/AB1/H1 / <img src=x onerror=alert(1)>"), "");
    EXPECT_EQ(browser_->execute("return document.querySelectorAll('#reLog img, #reLog script').length;"), 0);
    EXPECT_FALSE(browser_->alert_open());

    // A page opened late shows the current state and the lines so far.
    open_page();
    EXPECT_EQ(shape_color(), Verde);
    EXPECT_NE(wait_line("  Iniciando serviço ..."), "");
    EXPECT_NE(wait_line("/IoT/AB1/H1 / <img src=x onerror=alert(1)>"), "");
    EXPECT_EQ(browser_->execute("return location.search;"), "");  // the token left the address bar

    const std::string png = browser_->screenshot();
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(1, 3), "PNG");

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
    const auto tapped = [&] { return browser_->execute("return window.somaFluxo;"); };
    const int idle = samples();
    ASSERT_TRUE(wait_for([&] { return samples() >= idle + 2; }, bound));  // while nothing flows, too
    EXPECT_EQ(chart_maximum("#grafRecebidas"), 0.0);
    EXPECT_EQ(browser_->execute("return document.querySelectorAll('#estBroker .estado-faixa rect').length > 0;"), true);

    browser_->click(browser_->find("#btnStart"));
    ASSERT_TRUE(wait_for([&] { return shape_color() == Verde; }, bound)) << log_files();

    // Bursts of different sizes, each in a second of its own: the line gets a shape.
    mqtt_probe sensor(mqtt_broker::shared());
    int published = 0;
    for (int burst : {40, 160, 320, 240, 90, 280}) {
        const int seen = samples();
        for (int k = 0; k < burst; ++k) {
            std::string payload = std::to_string(k % 9 + 1);
            payload.append("|").append(std::to_string(published + k));
            sensor.publish("/IoT/M0012/DADOSPLUS", payload);
        }
        published += burst;
        ASSERT_TRUE(wait_for([&] { return samples() > seen; }, bound));
    }
    // Rates are rounded to a tenth and times to a millisecond: a few messages either way over the run.
    ASSERT_TRUE(wait_for([&] { return std::abs(tapped()["mensagens"].get<double>() - published) < 5; }, bound))
        << tapped().dump() << " of " << published;
    const json tap = tapped();
    ASSERT_TRUE(wait_for([&] { return samples() >= tap["amostras"].get<int>(); }, bound));
    EXPECT_EQ(chart_maximum("#grafRecebidas"), tap["pico"].get<double>());
    EXPECT_GT(chart_maximum("#grafRecebidas"), 0);
    EXPECT_NE(browser_->attribute(browser_->find("#grafRecebidas .grafico-linha"), "d"), "");

    // A page opened now draws the same history at once.
    const int held = samples();
    open_page();
    ASSERT_TRUE(wait_for([&] { return samples() >= held; }, bound));
    EXPECT_EQ(chart_maximum("#grafRecebidas"), tap["pico"].get<double>());

    const std::string png = browser_->screenshot();
    // The picture of the page with its charts, refreshed on request: DADOSBRUTOS_SCREENSHOT_DIR=<folder>.
    if (const char* dir = std::getenv("DADOSBRUTOS_SCREENSHOT_DIR"); dir && *dir) {
        const fs::path shot = fs::path(dir) / "control-page.png";
        fs::create_directories(shot.parent_path());
        std::ofstream(shot, std::ios::binary | std::ios::trunc) << png;
    }
}

TEST_F(ControlPageBrowser, NarrowWindowKeepsEveryControlInView) {
    browser_->set_window_size(400, 860);
    open_page();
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
    EXPECT_TRUE(overflow.empty()) << overflow.dump();
    browser_->click(browser_->find("#btnStart"));
    EXPECT_TRUE(wait_for([&] { return shape_color() == Verde; }, bound));
    browser_->click(browser_->find("#btnStop"));
    EXPECT_TRUE(wait_for([&] { return shape_color() == Vermelho; }, bound));
}

TEST_F(ControlPageBrowser, RequestsWithoutTheTokenOrFromElsewhereAreRefused) {
    httplib::Client cli("127.0.0.1", port_);
    const httplib::Headers cookie = {{"Cookie", "dadosbrutos_" + std::to_string(port_) + "=" + token_}};
    auto res = cli.Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    res = cli.Get("/eventos");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);

    httplib::Headers foreign = cookie;
    foreign.emplace("Origin", "http://evil.example");
    res = cli.Post("/acao/sair", foreign, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);

    res = cli.Get("/acao/sair", cookie);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405);

    httplib::Headers rebinding = cookie;
    rebinding.emplace("Host", "attacker.example:" + std::to_string(port_));
    res = cli.Get("/app.js", rebinding);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);

    EXPECT_FALSE(host_->exited());  // none of it reached Sair

    // From the page itself: an action by GET is refused too.
    open_page();
    EXPECT_EQ(browser_->execute("const r = new XMLHttpRequest(); r.open('GET', '/acao/sair', false); r.send();"
                                "return r.status;"),
              405);
    EXPECT_FALSE(host_->exited());
}

TEST_F(ControlPageBrowser, NoticeDialogTellsWhereTheSettingsAreEdited) {
    open_page();
    browser_->click(browser_->find("#btnAviso"));
    ASSERT_TRUE(wait_for([&] { return browser_->execute("return document.getElementById('fConfigDadosBruto').open;") == true; },
                         bound));
    EXPECT_EQ(browser_->text(browser_->find("#avisoCaption")), "Configuração de Dados Bruto");
    EXPECT_EQ(browser_->execute("return document.getElementById('avisoTexto').textContent;"),
              std::string(dadosbrutos::TfConfigDadosBruto::Texto));
    EXPECT_EQ(browser_->text(browser_->find("#avisoOK")), "OK");
    browser_->click(browser_->find("#avisoOK"));
    EXPECT_TRUE(wait_for([&] { return browser_->execute("return document.getElementById('fConfigDadosBruto').open;") == false; },
                         bound));
}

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

TEST_F(ControlPageBrowser, SigtermStopsThePackageFirst) {
    mqtt_probe status(mqtt_broker::shared());
    status.subscribe("/IoT/SRV/DADOSBRUTOS");
    open_page();
    browser_->click(browser_->find("#btnStart"));
    ASSERT_TRUE(wait_for([&] { return shape_color() == Verde; }, bound)) << log_files();
    ASSERT_TRUE(status.wait_for_message([](const auto& m) { return m.payload.starts_with("1"); }, bound));
    status.clear();

    host_->signal(SIGTERM);
    ASSERT_TRUE(host_->wait_exit(bound));
    EXPECT_EQ(host_->exit_status(), 0);
    EXPECT_TRUE(status.wait_for_message([](const auto& m) { return m.payload == "0"; }, bound));
    const std::string log = log_files();
    const auto parando = log.find("  Parando serviço...\r\n");
    EXPECT_NE(parando, std::string::npos) << log;
    EXPECT_NE(log.find("[StopService] parando...", parando), std::string::npos) << log;
    EXPECT_TRUE(wait_for([&] { return browser_->execute("return !document.getElementById('encerrado').hidden;") == true; },
                         bound));
}

TEST_F(ControlPageBrowser, InstallAndUninstallRunTheExecutableAndReportTheOutcome) {
    open_page();
    const fs::path unit = units() / "TarvoDadosBrutosSvc.service";

    browser_->click(browser_->find("#btnInstalar"));
    ASSERT_TRUE(wait_for([&] { return notice_text().find("/install terminou com código 0") != std::string::npos; }, bound))
        << notice_text();
    EXPECT_TRUE(fs::exists(unit));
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
    EXPECT_EQ(browser_->execute("return document.querySelector('#avisos .aviso').classList.contains('erro');"), true);
    EXPECT_EQ(wait_line("não está instalado (" + unit.string() + " não existe)."), "rgb(255, 0, 0)");
}

}  // namespace
