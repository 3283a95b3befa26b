/*
 * Builds one TCncDadosBruto on a main_loop thread. Construction, start, stop, ini writes and
 * teardown are all handed to the loop through invoke, while Online and TemCadeia are queried
 * straight from the test thread. write_conf_json is also used alone by tests that run the
 * executable.
 */
#pragma once
// Runs one raw-data package in-process against the real broker and database fixtures: a main loop on a thread
// of its own, a base folder with config/conf.json, and the log mirrored into a recorder.

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "common/main_loop.h"
#include "config/uConfigIni.h"
#include "service/uCncDadosBruto.h"
#include "support/recorders.h"
#include "support/servers.h"

namespace dadosbrutos::testing {

// The password and SSL flag are parameters so tests can vary them. Binary mode keeps the trailing
// "\r\n" exactly as written.
inline void write_conf_json(const std::filesystem::path& base, int mqtt_port, int pg_port,
                            const std::string& db_password = pg_server::password, bool use_ssl = false) {
    std::filesystem::create_directories(base / "config");
    std::ofstream out(base / "config" / "conf.json", std::ios::binary);
    out << R"({"mqtt":{"broker_hostname":"127.0.0.1","port":)" << mqtt_port
        << R"(,"username":"","password":"","client_id":"","auto_reconnect":true,"auto_reconnect_interval":10,)"
        << R"("use_ssl":)" << (use_ssl ? "true" : "false") << R"(},"database":{"server":"127.0.0.1","database":")" << pg_server::database
        << R"(","username":")" << pg_server::user << R"(","password":")" << db_password << R"(","port":)"
        << pg_port << "}}\r\n";
}

class package_harness {
public:
    // The log recorder is installed first, and COMPUTERNAME and conf.json are in place before the
    // loop thread starts and the package is built on it.
    explicit package_harness(int mqtt_port = mqtt_broker::shared().port(), int pg_port = pg_server::shared().port(),
                             bool use_ssl = false)
        : log(recording_log::install()) {
        ::setenv("COMPUTERNAME", "PC01", 1);
        write_conf_json(base.path(), mqtt_port, pg_port, pg_server::password, use_ssl);
        loop_thread = std::thread([this] { loop.run(); });
        loop.invoke([this] { package = std::make_unique<TCncDadosBruto>(loop, base.path()); });
    }
    ~package_harness() {
        // StopService runs only if a package exists. The loop is then quit and joined, and the
        // recorder is removed last so lines logged during shutdown are still captured.
        loop.invoke([this] {
            if (package) package->StopService();
            package.reset();
        });
        loop.quit();
        loop_thread.join();
        recording_log::uninstall();
    }

    void start() { loop.invoke([this] { package->StartService(); }); }
    void stop() { loop.invoke([this] { package->StopService(); }); }
    bool connected() { return package->Online(); }
    // Polls for up to 15 s until the package is both online and reports TemCadeia.
    bool wait_connected() {
        return wait_for([this] { return connected() && package->TemCadeia(); }, std::chrono::seconds(15));
    }
    void write_ini(const std::string& key, const std::string& value) {
        loop.invoke([&] { package->ConfigIni().WriteString(key, value); });
    }

    temp_dir base;
    std::shared_ptr<recording_log> log;
    main_loop loop;
    std::thread loop_thread;
    std::unique_ptr<TCncDadosBruto> package;
};

}  // namespace dadosbrutos::testing
