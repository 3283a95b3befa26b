// The real executable: service mode under signals, and the unit that /install writes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "service/UService.h"
#include "service/executable_harness.h"
#include "service/service_harness.h"
#include "support/mqtt_probe.h"

namespace dadosbrutos::testing {
namespace {

using namespace std::chrono_literals;

// Each test resets the database on the shared PostgreSQL server and gets its own temporary base
// folder, which env() hands to the child as DADOSBRUTOS_HOME.
class ServiceShell : public ::testing::Test {
protected:
    void SetUp() override { pg_server::shared().reset_database(); }
    // COMPUTERNAME=PC01 is why the online payload the tests wait for is "1PC01"; tests append more
    // variables to a copy of this list.
    std::vector<std::string> env() const {
        return {"DADOSBRUTOS_HOME=" + base.path().string(), "COMPUTERNAME=PC01"};
    }
    temp_dir base;
};

// With no arguments the executable runs as the service: it announces itself, stores a C1 message,
// and on SIGTERM exits 0 after publishing "0" and logging its start and stop lines in order.
TEST_F(ServiceShell, RunsUntilSigtermThenAnnouncesTheStopAndExitsZero) {
    write_conf_json(base.path(), mqtt_broker::shared().port(), pg_server::shared().port());
    mqtt_probe probe(mqtt_broker::shared());
    probe.subscribe("/IoT/SRV/DADOSBRUTOS");
    child_process service({}, env());
    ASSERT_TRUE(probe.wait_for_message([](auto& m) { return m.payload == "1PC01"; }, 15s)) << service.output();
    probe.publish("/IoT/S0001/C1", "42");
    // A row in c1 proves that the broker-to-database path works before the stop is tested.
    ASSERT_TRUE(wait_for([] { return pg_server::shared().scalar("select count(*) from c1") == "1"; }));

    service.signal(SIGTERM);
    // The stop must finish even when a second SIGTERM arrives at once: the exit code is still 0
    // and "0" is still published.
    service.signal(SIGTERM);  // a second signal does not skip the stop
    EXPECT_EQ(service.wait_exit(), 0) << service.output();
    EXPECT_TRUE(probe.wait_for_message([](auto& m) { return m.payload == "0"; }));
    // Log lines carry two leading spaces and CRLF endings, so the searches must include both.
    const auto log = todays_log(base.path());
    for (const char* line : {"  Iniciando serviço ...\r\n", "  (MQTT) Conectado.\r\n", "  Parando serviço...\r\n",
                             "  [StopService] parando...\r\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    EXPECT_LT(log.find("  Iniciando serviço ..."), log.find("  (MQTT) Conectado."));
    EXPECT_LT(log.find("  Parando serviço..."), log.find("  [StopService] parando..."));
}

// SIGKILL gives the process no chance to publish "0", so a "0" that still arrives can only come
// from the broker as the last will set at connect.
TEST_F(ServiceShell, AKilledProcessLeavesTheLastWill) {
    write_conf_json(base.path(), mqtt_broker::shared().port(), pg_server::shared().port());
    mqtt_probe probe(mqtt_broker::shared());
    probe.subscribe("/IoT/SRV/DADOSBRUTOS");
    child_process service({}, env());
    ASSERT_TRUE(probe.wait_for_message([](auto& m) { return m.payload == "1PC01"; }, 15s)) << service.output();
    // Clearing drops any "0" seen before the kill, such as a retained one left by an earlier test,
    // so the wait below matches only a message sent after the kill.
    probe.clear();
    service.signal(SIGKILL);
    // wait_exit is expected to report a child killed by a signal as 128 plus its number, 137 for
    // SIGKILL.
    EXPECT_EQ(service.wait_exit(), 128 + SIGKILL);
    EXPECT_TRUE(probe.wait_for_message([](auto& m) { return m.payload == "0"; }, 15s));
}

// The database is down when the service starts, so each start attempt logs a PreStartService
// failure; after two of them the database is started and the service must announce itself without
// a restart.
TEST_F(ServiceShell, AStartWhoseDatabaseCannotBeOpenedIsRetriedUntilItCan) {
    pg_server db;  // a server of its own, down when the service starts
    db.reset_database();
    db.stop();
    write_conf_json(base.path(), mqtt_broker::shared().port(), db.port());
    mqtt_probe probe(mqtt_broker::shared());
    probe.subscribe("/IoT/SRV/DADOSBRUTOS");
    child_process service({}, env());
    // Counts the hits of "[PreStartService] " by searching again from one past each hit; two
    // failure lines give 2.
    auto failures = [&] {
        const auto log = todays_log(base.path());
        std::size_t n = 0;
        for (auto at = log.find("[PreStartService] "); at != std::string::npos; at = log.find("[PreStartService] ", at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(wait_for([&] { return failures() >= 2; }, 20s)) << todays_log(base.path());
    db.start();
    EXPECT_TRUE(probe.wait_for_message([](auto& m) { return m.payload == "1PC01"; }, 20s)) << todays_log(base.path());
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(), 0);
}

// A conf.json that holds a JSON array instead of an object ends the process with status 1 and a
// StartService log line.
TEST_F(ServiceShell, AConfigurationThatIsNotAnObjectEndsTheServiceWithAnError) {
    std::filesystem::create_directories(base.path() / "config");
    std::ofstream(base.path() / "config" / "conf.json") << "[1, 2]\r\n";
    child_process service({}, env());
    EXPECT_EQ(service.wait_exit(), 1) << service.output();
    EXPECT_NE(todays_log(base.path()).find("[StartService] "), std::string::npos) << todays_log(base.path());
}

// A configuration without a broker (a freshly installed example) says once what to fill in, starts nothing and
// starts by itself once the file is filled in.
TEST_F(ServiceShell, AnIncompleteConfigurationWaitsUntilItIsFilledIn) {
    std::filesystem::create_directories(base.path() / "config");
    std::ofstream(base.path() / "config" / "conf.json")
        << R"({"mqtt":{"broker_hostname":"","port":1883},"database":{"server":"","database":"","username":"",)"
           R"("password":"","port":5432}})" "\r\n";
    mqtt_probe probe(mqtt_broker::shared());
    probe.subscribe("/IoT/SRV/DADOSBRUTOS");
    child_process service({}, env());
    // The notice must appear while the process keeps running; writing a complete conf.json
    // afterwards must let it start on its own within 20 s.
    ASSERT_TRUE(wait_for([&] { return todays_log(base.path()).find("configuração incompleta") != std::string::npos; }));
    write_conf_json(base.path(), mqtt_broker::shared().port(), pg_server::shared().port());
    EXPECT_TRUE(probe.wait_for_message([](auto& m) { return m.payload == "1PC01"; }, 20s)) << todays_log(base.path());
    const auto log = todays_log(base.path());
    std::size_t lines = 0;
    // Exactly one notice shows that it is not repeated while the service waits.
    for (auto at = log.find("configuração incompleta"); at != std::string::npos; at = log.find("configuração incompleta", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_EQ(log.find("[PreStartService] could not"), std::string::npos);  // the database was left alone
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(), 0);
}

// DADOSBRUTOS_UNIT_DIR sends the unit file to a temporary folder, so the test touches no system
// folder.
TEST_F(ServiceShell, InstallWritesTheUnitAndUninstallRemovesIt) {
    temp_dir units;
    auto with_units = env();
    with_units.push_back("DADOSBRUTOS_UNIT_DIR=" + units.path().string());
    const auto unit = units.path() / "TarvoDadosBrutosSvc.service";

    // The four invocations below show that switches take "/" or "-" and any letter case.
    child_process install({"/INSTALL"}, with_units);
    ASSERT_EQ(install.wait_exit(), 0) << install.output();
    EXPECT_EQ(install.output(), "Serviço TarvoDadosBrutosSvc instalado com sucesso.\n");
    const auto text = read_file(unit);
    // ExecStart must hold the canonical path of the built executable, in quotes.
    for (const std::string& line : std::vector<std::string>{"Description=Tarvo Dados Brutos Svc\n", "ExecStart=\"" + std::filesystem::canonical(DADOSBRUTOS_EXE).string() + "\"\n",
          "Restart=on-failure\n", "KillSignal=SIGTERM\n", "WantedBy=multi-user.target\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;

    // Installing again over an existing unit still exits 0, and -SILENT prints nothing.
    child_process again({"-install", "-SILENT"}, with_units);
    EXPECT_EQ(again.wait_exit(), 0);
    EXPECT_EQ(again.output(), "");

    child_process uninstall({"/uninstall", "/silent"}, with_units);
    EXPECT_EQ(uninstall.wait_exit(), 0) << uninstall.output();
    EXPECT_EQ(uninstall.output(), "");
    EXPECT_FALSE(std::filesystem::exists(unit));

    // Uninstalling when no unit exists fails and says that the service is not installed.
    child_process missing({"-Uninstall"}, with_units);
    EXPECT_NE(missing.wait_exit(), 0);
    EXPECT_NE(missing.output().find("não está instalado"), std::string::npos) << missing.output();
}

// With the Debian package installed the switches change nothing and name the systemctl command to use instead.
TEST_F(ServiceShell, InstallAndUninstallDeferToTheInstalledPackage) {
    temp_dir units;
    const auto package_unit = units.path() / "package" / "tarvo-dados-brutos.service";
    std::filesystem::create_directories(package_unit.parent_path());
    std::ofstream(package_unit) << "[Service]\n";
    const auto own_unit = units.path() / "TarvoDadosBrutosSvc.service";
    std::ofstream(own_unit) << "left alone\n";
    auto with_units = env();
    with_units.push_back("DADOSBRUTOS_UNIT_DIR=" + units.path().string());
    // A file at DADOSBRUTOS_PACKAGE_UNIT makes both switches exit 1 with the systemctl hint for
    // that package.
    with_units.push_back("DADOSBRUTOS_PACKAGE_UNIT=" + package_unit.string());

    for (const auto& [args, command] : {std::pair<std::vector<std::string>, std::string>{{"/install"}, "enable"},
                                        {{"-Uninstall", "/silent"}, "disable"}}) {
        child_process shell(args, with_units);
        EXPECT_EQ(shell.wait_exit(), 1) << args[0] << shell.output();
        EXPECT_EQ(shell.output(), "O pacote tarvo-dados-brutos está instalado e já traz o serviço (" +
                                      package_unit.string() + "): use \"systemctl " + command +
                                      " --now tarvo-dados-brutos\". Nada foi alterado.\n");
        // The unit written earlier stays byte for byte the same after both switches.
        EXPECT_EQ(read_file(own_unit), "left alone\n") << args[0];
    }
}

// With both /install and CFG given, the control page starts and no unit file is written; the page
// counts as up once its address line is printed.
TEST_F(ServiceShell, CfgWinsOverTheInstallSwitch) {
    temp_dir units;
    auto with_units = env();
    with_units.push_back("DADOSBRUTOS_UNIT_DIR=" + units.path().string());
    with_units.push_back("DADOSBRUTOS_NO_BROWSER=1");
    std::filesystem::create_directories(base.path() / "config");
    std::ofstream(base.path() / "config" / "TCncDadosBruto.ini") << "[Geral]\r\nPortaTela=0\r\n";  // any free port
    child_process page({"/install", "CFG"}, with_units);
    ASSERT_TRUE(wait_for([&] { return page.output().find("Página de controle: ") != std::string::npos; }, 20s))
        << page.output();
    page.signal(SIGTERM);
    EXPECT_EQ(page.wait_exit(), 0) << page.output();
    EXPECT_FALSE(std::filesystem::exists(units.path() / "TarvoDadosBrutosSvc.service"));
}

// The unit carries the base folder it was installed with; systemd reads % as a specifier and $ in a command as
// a variable, so both are doubled, and quotes keep blanks.
TEST(UnitText, CarriesTheBaseFolderWithSystemdEscapes) {
    // Worked example: "%" becomes "%%", "$" becomes "$$", and in the quoted ExecStart the
    // backslash becomes "\\" and the quote becomes "\""; the "%" of the base folder in Environment
    // is doubled too.
    const auto text = UnitText("/opt/dados brutos/100%/Tarvo$Dados\\\"x", "/srv/base 2/50%");
    EXPECT_NE(text.find("\nEnvironment=\"DADOSBRUTOS_HOME=/srv/base 2/50%%\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExecStart=\"/opt/dados brutos/100%%/Tarvo$$Dados\\\\\\\"x\"\n"), std::string::npos) << text;
    // Supervised: ready and watchdog notifications, and restarts that never give up.
    for (const char* line : {"\nType=notify\n", "\nWatchdogSec=30\n", "\nStartLimitIntervalSec=0\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace dadosbrutos::testing
