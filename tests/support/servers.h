#pragma once
// Real servers for the tests: a private PostgreSQL cluster and private MQTT brokers (mosquitto, and aedes under
// Node.js) on loopback, on free ports, in temporary folders, started and stopped by PID (terminate, then kill).
// Each test process starts at most one shared PostgreSQL and mosquitto through shared(); stop() and start()
// simulate outages in the middle of a test.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dadosbrutos::testing {

// A folder removed with everything in it at destruction. Readable and traversable by others (mode 0755), so that a
// server running under its own system user can load files that a test puts here (make those files 0644).
class temp_dir {
public:
    explicit temp_dir(const std::string& prefix = "dadosbrutos-test-");
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
    int owner_ = 0;  // the creating process: a forked child (death test) must not remove the folder
};

// Waits for a condition with a bound; never sleeps for luck.
bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds bound = std::chrono::seconds(10));

int free_tcp_port();

class pg_server {
public:
    static constexpr const char* user = "dadosbrutos";
    static constexpr const char* password = "s3nha-de-teste";
    static constexpr const char* database = "dadosbrutos";

    static pg_server& shared();  // started on first use, stopped when the test process ends
    pg_server();                 // a cluster of its own (initdb); throws when it cannot start
    ~pg_server();
    pg_server(const pg_server&) = delete;
    pg_server& operator=(const pg_server&) = delete;

    std::string host() const { return "127.0.0.1"; }
    int port() const noexcept { return port_; }
    // libpq connection string with password authentication as the test role.
    std::string conninfo(const std::string& db = database) const;
    // The cluster's superuser over the private unix socket (no password); for tests that need to act as admin.
    std::string admin_conninfo(const std::string& db = "postgres") const;

    // Turns TLS on with this server certificate (reloads; new connections may ask for it). Plain connections
    // keep working.
    void enable_tls(const struct test_certificates& certs);

    void stop();     // fast shutdown; waits until the process has gone
    void start();    // same port, same data; waits until it accepts connections
    void restart() { stop(); start(); }
    bool running() const noexcept { return pid_ > 0; }
    // A server that hangs without closing: every process of the cluster stopped (SIGSTOP), the postmaster first so
    // that it starts no other; connections stay open and new ones are accepted by the kernel, unanswered. thaw()
    // resumes them. Nothing may query the server in between.
    void freeze();
    void thaw();

    // Drops and recreates the test database from sql/schema.sql (a clean slate for one test). Connections to
    // the test database are ended first.
    void reset_database();
    // Runs SQL as the test role on the test database; throws std::runtime_error with the server's message.
    void exec(const std::string& sql) const;
    // Rows of a query, every value as text ("" for NULL).
    std::vector<std::vector<std::string>> query(const std::string& sql) const;
    std::string scalar(const std::string& sql) const;  // first value of the first row, "" when none

private:
    std::string local_conninfo() const;

    std::filesystem::path dir_;
    int port_ = 0;
    int pid_ = 0;
    int owner_ = 0;  // the creating process: a forked child (death test) must not stop the server
};

struct broker_options {
    std::vector<std::string> extra_config;  // lines appended to mosquitto.conf (listeners, TLS, limits...)
    bool allow_anonymous = true;
    std::optional<std::pair<std::string, std::string>> credentials;  // user and password required when set
};

// A broker as a child process: what a test does with it, whichever broker it is. The port stays across restarts.
class broker_process {
public:
    virtual ~broker_process();
    broker_process(const broker_process&) = delete;
    broker_process& operator=(const broker_process&) = delete;

    virtual const char* name() const noexcept = 0;
    std::string host() const { return "127.0.0.1"; }
    int port() const noexcept { return port_; }
    const std::filesystem::path& folder() const noexcept { return dir_; }

    void stop();               // SIGTERM; waits until the process has gone
    virtual void start() = 0;  // same port; waits until it accepts connections
    void restart() { stop(); start(); }
    void kill();               // SIGKILL, as a crash: nothing is saved on the way out
    bool running() const noexcept { return pid_ > 0; }

protected:
    explicit broker_process(const std::string& folder_prefix);  // makes the folder
    // Picks a free port, lets `configure` write what names it, and starts; another port when that one was taken
    // between probe and bind.
    void start_on_free_port(const std::function<void()>& configure);

    std::filesystem::path dir_;
    int port_ = 0;
    int pid_ = 0;
    int owner_ = 0;  // the creating process: a forked child (death test) must not stop the broker
};

// mosquitto as broker_options configure it; its log in folder()/mosquitto.log, and with `persistence true` its saved
// state in folder()/mosquitto.db.
class mqtt_broker : public broker_process {
public:
    static mqtt_broker& shared();  // anonymous, plain TCP
    explicit mqtt_broker(broker_options options = {});

    const char* name() const noexcept override { return "mosquitto"; }
    void start() override;

private:
    broker_options options_;
};

// aedes (tests/support/aedes, installed there by scripts/setup.sh with npm ci) under Node.js: a broker that others
// wrote, to test the client against besides mosquitto. Sessions, subscriptions and queued QoS 1 messages live in the
// process's memory: a restart forgets them. Its output (a line per client connection) is in folder()/aedes.out.
class aedes_broker : public broker_process {
public:
    // Why aedes cannot run here ("" when it can): no node on PATH, or the module is not installed.
    static std::string unavailable();
    aedes_broker();

    const char* name() const noexcept override { return "aedes"; }
    void start() override;
};

// A private CA and a server certificate signed by it, for TLS listeners (openssl, EC P-256, valid two days).
// The server certificate names `host` as IP (or DNS) subject alternative name and as CN.
struct test_certificates {
    std::filesystem::path ca_file;
    std::filesystem::path cert_file;
    std::filesystem::path key_file;
};
test_certificates make_test_certificates(const std::filesystem::path& folder, const std::string& host = "127.0.0.1");
// broker_options::extra_config lines for a TLS listener on 127.0.0.1:port with these certificates.
std::vector<std::string> tls_listener_config(int port, const test_certificates& certs);

// The repository's sql/schema.sql and sql/sample_data.sql.
std::filesystem::path schema_file();
std::filesystem::path sample_data_file();

}  // namespace dadosbrutos::testing
