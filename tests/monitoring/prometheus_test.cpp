// What a plant's Prometheus sees: the exposition passes promtool's lint, and a real Prometheus scraping the real
// executable counts the rows the database holds, with every shipped alert rule evaluating cleanly.
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/process.h"
#include "service/executable_harness.h"
#include "service/service_harness.h"
#include "support/mqtt_probe.h"

// The child gets this process's environment, so the spawned program sees the same variables the
// test runs with.
extern char** environ;

namespace dadosbrutos::testing {
namespace {

using namespace std::chrono_literals;

// A compile-time definition, used below to find the alert rules file kept with the sources.
const std::filesystem::path source_dir = DADOSBRUTOS_SOURCE_DIR;

// A program in the background, its output in a file; killed and reaped at the end.
class background_program {
public:
    // The output file is opened as descriptor 1 before descriptor 2 is made a copy of it, so
    // stdout and stderr both land in the same truncated file; that order matters, since a dup2
    // done first would copy the old stdout.
    background_program(const std::vector<std::string>& argv, const std::filesystem::path& output) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // posix_spawnp looks argv[0] up on PATH and returns an error number instead of setting
        // errno, which is why rc itself becomes the system_error's code.
        const int rc = ::posix_spawnp(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ);
        // The file actions are released before any throw, so a failed spawn leaks nothing.
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::system_error(rc, std::generic_category(), argv[0]);
    }
    // No graceful stop: SIGKILL, then waitpid reaps the child so it does not linger as a zombie.
    ~background_program() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Copies are deleted because two owners would each kill and reap the same pid.
    background_program(const background_program&) = delete;
    background_program& operator=(const background_program&) = delete;

private:
    pid_t pid_ = -1;
};

// The value of an instant query's only sample, or "" while there is none.
std::string query_value(int port, const std::string& promql) {
    // Every failure (no connection, a status other than 200, an unparsable body, zero or several
    // samples) yields "", which callers polling with wait_for read as not yet. The value is a
    // [time, text] pair; index 1 is the number as text, e.g. "300".
    httplib::Client http("127.0.0.1", port);
    const auto r = http.Get("/api/v1/query", httplib::Params{{"query", promql}}, httplib::Headers{});
    if (!r || r->status != 200) return {};
    const auto body = nlohmann::json::parse(r->body, nullptr, false);
    if (body.is_discarded() || body["data"]["result"].size() != 1) return {};
    return body["data"]["result"][0]["value"][1].get<std::string>();
}

TEST(Prometheus, ScrapesWhatTheDatabaseHoldsAndEveryRuleEvaluates) {
    auto& db = pg_server::shared();
    db.reset_database();
    mqtt_broker broker;
    temp_dir base;
    const int port = free_tcp_port();
    collector_process service(broker, base.path(), port);
    ASSERT_TRUE(service.started()) << service.child().output();
    mqtt_probe publisher(broker);
    constexpr int rows = 300;
    for (int i = 0; i < rows; ++i) publisher.publish("/IoT/S0001/C1", std::to_string(i), 1);
    // Waits until the database really holds all 300 rows, so the counter checked later has a fixed
    // target.
    ASSERT_TRUE(wait_for([&] { return db.scalar("select count(*) from c1") == std::to_string(rows); }, 30s))
        << todays_log(base.path());

    // promtool's lint has nothing to say about the exposition.
    httplib::Client http("127.0.0.1", port);
    const auto scraped = http.Get("/metrics");
    ASSERT_TRUE(scraped && scraped->status == 200);
    const auto exposition = base.path() / "metrics.txt";
    // Written in binary so promtool reads the exposition byte for byte.
    std::ofstream(exposition, std::ios::binary) << scraped->body;
    // The path is passed as $0 instead of being spliced into the command, so no shell quoting of
    // the path is needed. An exit status of 0 and no output together mean lint found nothing.
    const auto lint = platform::run_program(
        {"/bin/sh", "-c", "promtool check metrics < \"$0\"", exposition.string()}, {}, 30s);
    EXPECT_EQ(lint.exit_status, 0) << lint.output << lint.error;
    EXPECT_EQ(lint.output, "");

    // A real server scraping every second, with the shipped rules.
    const int prometheus_port = free_tcp_port();
    const auto config = base.path() / "prometheus.yml";
    // One-second scrape and rule evaluation keep the waits below short; the shipped rules file is
    // loaded; the only target is the collector's port.
    std::ofstream(config) << "global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
                          << "rule_files: [\"" << (source_dir / "docs" / "dadosbrutos-alertas.yml").string() << "\"]\n"
                          << "scrape_configs:\n  - job_name: dadosbrutos\n    static_configs:\n"
                          << "      - targets: [\"127.0.0.1:" << port << "\"]\n";
    const auto server_log = base.path() / "prometheus.log";
    // Its output goes to prometheus.log, which is printed on failure; the tsdb lives in the temp
    // dir and the server is killed when this object leaves scope.
    background_program prometheus({"prometheus", "--config.file=" + config.string(),
                                   "--storage.tsdb.path=" + (base.path() / "tsdb").string(),
                                   "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)},
                                  server_log);
    // sum() collapses any number of matching series into one sample, which is what query_value
    // requires.
    const auto written = [&] {
        return query_value(prometheus_port, "sum(dadosbrutos_linhas_gravadas_total{job=\"dadosbrutos\",tabela=\"c1\"})");
    };
    EXPECT_TRUE(wait_for([&] { return written() == std::to_string(rows); }, 60s))
        << "Prometheus: " << written() << "\n" << read_file(server_log);
    // The scraped counter must match the table's row count at the same moment.
    EXPECT_EQ(written(), db.scalar("select count(*) from c1"));

    // Every rule has been evaluated against the real series without an error, and none fires on a sound run.
    nlohmann::json groups;
    // groups is captured by reference so the failure message shows the last response. Only the
    // first group is checked, and the wait lasts until every rule in it reports health "ok".
    ASSERT_TRUE(wait_for([&] {
        httplib::Client api("127.0.0.1", prometheus_port);
        const auto r = api.Get("/api/v1/rules");
        if (!r || r->status != 200) return false;
        groups = nlohmann::json::parse(r->body, nullptr, false)["data"]["groups"];
        if (!groups.is_array() || groups.empty()) return false;
        for (const auto& rule : groups[0]["rules"])
            if (rule["health"] != "ok") return false;
        return true;
    }, 30s)) << groups.dump(1);
    // The shipped file is expected to hold exactly 7 rules in its first group; adding or removing
    // one changes this count.
    ASSERT_EQ(groups[0]["rules"].size(), 7u);
    // "inactive" means the rule is neither pending nor firing.
    for (const auto& rule : groups[0]["rules"]) EXPECT_EQ(rule["state"], "inactive") << rule.dump(1);
}

}  // namespace
}  // namespace dadosbrutos::testing
