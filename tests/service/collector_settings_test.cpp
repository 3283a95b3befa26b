/*
 * Checks how read_settings turns section Geral of the INI file, with the broker and database form
 * data, into collector_settings. Each table case writes an INI file under a fresh temporary base,
 * reads it back, flattens the result with figures_of into one comparable figures row, and compares
 * that row with documented() as changed by the case's lambda. A second table feeds texts to
 * minutes_from_text, and the last test shows that the host, port, user and password fields come
 * from the form data objects rather than from the INI file.
 */
#include "service/collector_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "config/uConfigIni.h"
#include "config/uDBCfgFormData.h"
#include "config/uMQTTCfgFormData.h"
#include "platform/paths.h"
#include "support/servers.h"

namespace dadosbrutos::testing {
namespace {

using namespace std::chrono_literals;

// The settings that the INI file decides, as one row.
struct figures {
    // figures_of sets this from whether the journal exists, so a case that turns the spool off
    // must also clear the four spool fields below, which then keep their zero or empty values.
    bool spool = true;
    std::string spool_folder;  // relative: under the base folder
    // Whole megabytes: figures_of shifts the byte counts right by 20, so 67,108,864 segment bytes
    // read as 64 and any part of a megabyte is dropped.
    std::uint64_t spool_mb = 0;
    std::uint64_t segment_mb = 0;
    long long sync_ms = 0;
    std::size_t max_rows = 0;
    long long flush_ms = 0;
    std::string group;
    long long heartbeat_s = 0;
    std::string restart;
    std::string metrics_address;
    int metrics_port = 0;
    int page_port = 0;
    std::string ca_file;
    bool tls_insecure = false;
    bool persistent_session = false;
    std::size_t max_message_bytes = 0;
    // With all four parts empty, the joined text is ",,,", as documented() expects.
    std::string db_tls;  // sslmode, root certificate, client certificate and key, joined by ","
    long long db_response_s = 0;
    long long silence_s = 0;
    // The defaulted comparison checks every field, so a single differing setting fails the case.
    bool operator==(const figures&) const = default;
};

// gtest prints a figures row through this on a failed comparison.
void PrintTo(const figures& f, std::ostream* os) {
    *os << "{spool " << f.spool << " " << f.spool_folder << " " << f.spool_mb << "/" << f.segment_mb << " MB sync "
        << f.sync_ms << "; rows " << f.max_rows << " flush " << f.flush_ms << "; group '" << f.group << "' heartbeat "
        << f.heartbeat_s << " restart '" << f.restart << "'; metrics " << f.metrics_address << ":" << f.metrics_port
        << " page " << f.page_port << "; ca '" << f.ca_file << "' insecure " << f.tls_insecure << " persistent "
        << f.persistent_session << " message " << f.max_message_bytes << "; database tls '" << f.db_tls << "' response " << f.db_response_s << " s}";
}

figures figures_of(const collector_settings& s, const std::filesystem::path& base) {
    figures f;
    f.spool = s.journal.has_value();
    if (s.journal) {
        const auto relative = s.journal->folder.lexically_relative(base);
        // lexically_relative returns an empty path when the two paths cannot be related, and one
        // starting with ".." when the folder lies outside base. In both cases the absolute path is
        // kept: "/var/tmp/fila" stays as it is, while base/spool reads "spool".
        f.spool_folder = relative.empty() || relative.native().starts_with("..") ? s.journal->folder.string()
                                                                                 : relative.string();
        f.spool_mb = s.journal->max_bytes >> 20;
        f.segment_mb = s.journal->segment_bytes >> 20;
        f.sync_ms = s.journal->sync_interval.count();
    }
    f.max_rows = s.persistence.max_retained_rows;
    f.flush_ms = s.persistence.stop_flush_bound.count();
    f.group = s.group;
    f.heartbeat_s = s.connection.heartbeat.count();
    f.restart = s.connection.restart_command;
    f.metrics_address = s.metrics.address;
    f.metrics_port = s.metrics.port;
    f.page_port = s.page_port;
    f.ca_file = s.mqtt.ca_file;
    f.tls_insecure = s.mqtt.tls_insecure;
    f.persistent_session = s.mqtt.persistent_session;
    f.max_message_bytes = s.mqtt.max_message_bytes;
    f.db_tls = s.database.ssl_mode + "," + s.database.ssl_root_cert + "," + s.database.ssl_cert + "," + s.database.ssl_key;
    // duration_cast truncates, so a timeout of 1.9 s would compare as 1.
    f.db_response_s = std::chrono::duration_cast<std::chrono::seconds>(s.database.response_timeout).count();
    f.silence_s = s.machine_silence.count();
    return f;
}

// What the README documents for an empty INI file.
figures documented() {
    figures f;
    f.spool_folder = "spool";
    f.spool_mb = 2048;
    f.segment_mb = 64;
    f.sync_ms = 100;
    f.max_rows = 1'000'000;
    f.flush_ms = 10'000;
    f.heartbeat_s = 10;
    f.metrics_address = "127.0.0.1";
    f.metrics_port = 9108;
    f.page_port = 8790;
    f.max_message_bytes = 1'048'576;
    f.db_tls = ",,,";
    f.db_response_s = 60;
    f.silence_s = 600;
    return f;
}

// Copies the defaults and applies one change, so each case states only where it differs from an
// empty file.
template <class Change>
figures documented_but(Change change) {
    figures f = documented();
    change(f);
    return f;
}

struct SettingsCase {
    const char* name;
    std::string ini;  // lines of section Geral
    figures expected;
};

class ReadSettingsTable : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(ReadSettingsTable, EveryKeyWithItsDefault) {
    temp_dir base;
    std::filesystem::create_directories(base.path() / "config");
    // CRLF line ends. The case's lines follow the section header directly, so each one must end in
    // its own CRLF.
    std::ofstream(base.path() / "config" / "TCncDadosBruto.ini") << "[Geral]\r\n" << GetParam().ini;
    // Reads the file just written: the same name, looked up under the same base folder.
    const TConfigIni ini("TCncDadosBruto", base.path());
    // Empty form data, so only the INI file decides the compared figures.
    const auto settings = read_settings(ini, TMQTTCfgFormData{}, TDBCfgFormData{}, base.path());
    EXPECT_EQ(figures_of(settings, base.path()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ReadSettingsTable,
    ::testing::Values(
        SettingsCase{"Empty", "", documented()},
        SettingsCase{"SpoolOff", "MaxSpoolMB=0\r\n", documented_but([](figures& f) {
                         // MaxSpoolMB=0 leaves the journal empty, so every spool figure falls back
                         // to figures' own initial values.
                         f.spool = false;
                         f.spool_folder.clear();
                         f.spool_mb = f.segment_mb = 0;
                         f.sync_ms = 0;
                     })},
        // Segments are an eighth of a small spool, at least 1 MB.
        SettingsCase{"SmallSpoolElsewhere", "MaxSpoolMB=16\r\nPastaSpool=/var/tmp/fila\r\nSincronizacaoMs=0\r\n",
                     documented_but([](figures& f) {
                         f.spool_folder = "/var/tmp/fila";
                         f.spool_mb = 16;
                         // 16 MB divided by 8 gives 2 MB segments.
                         f.segment_mb = 2;
                         f.sync_ms = 0;
                     })},
        SettingsCase{"TinySpoolRelative", "MaxSpoolMB=4\r\nPastaSpool=fila\r\nSincronizacaoMs=-5\r\n",
                     documented_but([](figures& f) {
                         f.spool_folder = "fila";
                         f.spool_mb = 4;
                         // 4 MB divided by 8 would be 0.5 MB, which is raised to the 1 MB floor.
                         f.segment_mb = 1;
                         // A negative SincronizacaoMs is read as 0, the same as an explicit 0 in
                         // the case above.
                         f.sync_ms = 0;
                     })},
        SettingsCase{"Persistence", "MaxLinhasRetidas=5000\r\nEsperaGravacaoMs=200\r\n", documented_but([](figures& f) {
                         f.max_rows = 5000;
                         f.flush_ms = 200;
                     })},
        SettingsCase{"Connection", "IntervaloBatimento=0\r\nComandoReinicio=true\r\n", documented_but([](figures& f) {
                         // IntervaloBatimento=0 comes back as 1 s, not 0.
                         f.heartbeat_s = 1;
                         f.restart = "true";
                     })},
        SettingsCase{"GroupAndEndpoints",
                     "GrupoCompartilhado=coleta\r\nPortaMetricas=0\r\nEnderecoMetricas=0.0.0.0\r\nPortaTela=0\r\n",
                     documented_but([](figures& f) {
                         f.group = "coleta";
                         f.metrics_port = 0;
                         f.metrics_address = "0.0.0.0";
                         f.page_port = 0;
                     })},
        SettingsCase{"PagePortOutOfRange", "PortaTela=70000\r\n", documented()},
        SettingsCase{"Broker", "CertificadoCA=/etc/ca.pem\r\nTLSInseguro=1\r\nSessaoPersistente=1\r\n",
                     documented_but([](figures& f) {
                         f.ca_file = "/etc/ca.pem";
                         f.tls_insecure = true;
                         f.persistent_session = true;
                     })},
        SettingsCase{"LargerMessages", "MaxBytesMensagem=4194304\r\n",
                     documented_but([](figures& f) { f.max_message_bytes = 4'194'304; })},
        // At least 1 KB: no setting refuses every ordinary message.
        SettingsCase{"TinyMessageBound", "MaxBytesMensagem=0\r\n",
                     documented_but([](figures& f) { f.max_message_bytes = 1024; })},
        SettingsCase{"DatabaseTls",
                     "ModoTLSBanco=verify-full\r\nCertificadoCABanco=/etc/ca-banco.pem\r\nCertificadoClienteBanco=/etc/"
                     "cli.pem\r\nChaveClienteBanco=/etc/cli.key\r\nTempoRespostaBancoS=0\r\n",
                     documented_but([](figures& f) {
                         f.db_tls = "verify-full,/etc/ca-banco.pem,/etc/cli.pem,/etc/cli.key";
                         // TempoRespostaBancoS=0 is also raised to 1 s.
                         f.db_response_s = 1;
                     })},
        SettingsCase{"MachineSilence", "MinutosSilencio=0,5\r\n",
                     documented_but([](figures& f) { f.silence_s = 30; })},
        SettingsCase{"MachineSilenceNotANumber", "MinutosSilencio=dez\r\n", documented()}),
    [](const auto& info) { return std::string(info.param.name); });

struct SilenceCase {
    std::string text;
    std::chrono::seconds expected;
};

// Minutes as MinutosSilencio takes them.
class MinutosSilencio : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(MinutosSilencio, ReadsMinutesWithDecimals) {
    // 600 s is the fallback passed in. The table shows that it is returned for empty, zero,
    // negative and non-numeric text, for exponents and for two decimal points.
    EXPECT_EQ(minutes_from_text(GetParam().text, 600s), GetParam().expected) << GetParam().text;
}

// Both "." and "," are taken as the decimal mark and surrounding spaces are ignored. Minutes
// become seconds: 1.25 gives 75 s and 0.05 gives 3 s. "0.001" (0.06 s) rounds up to 1 s, and "10"
// equals the fallback.
INSTANTIATE_TEST_SUITE_P(Texts, MinutosSilencio,
                         ::testing::Values(SilenceCase{"", 600s}, SilenceCase{"10", 600s}, SilenceCase{"2", 120s},
                                           SilenceCase{"0.05", 3s}, SilenceCase{"0,5", 30s},
                                           SilenceCase{" 1.25 ", 75s}, SilenceCase{"0.001", 1s},
                                           SilenceCase{"0", 600s}, SilenceCase{"-1", 600s}, SilenceCase{"abc", 600s},
                                           SilenceCase{"1e3", 600s}, SilenceCase{"1.2.3", 600s}));

TEST(ReadSettings, BrokerAndDatabaseComeFromConfJson) {
    temp_dir base;
    // No INI file is written in this base, so the fields checked below can only come from the form
    // data.
    const TConfigIni ini("TCncDadosBruto", base.path());
    TMQTTCfgFormData mqtt;
    mqtt.fill("broker.planta", "coletor", "segredo", "", 8883, 10, true, true);
    TDBCfgFormData db;
    db.fill("banco.planta", "dadosbrutos", "postgres", "senha", 5433);
    // The database name given to fill ends up in database.database, while the user and password go
    // to their own fields.
    auto s = read_settings(ini, mqtt, db, base.path());
    EXPECT_EQ(s.mqtt.host, "broker.planta");
    EXPECT_EQ(s.mqtt.port, 8883);
    EXPECT_EQ(s.mqtt.username, "coletor");
    EXPECT_EQ(s.mqtt.password, "segredo");
    EXPECT_TRUE(s.mqtt.use_ssl);
    EXPECT_EQ(s.mqtt.client_id, "TarvoDadosBrutos-" + platform::computer_name());  // none configured
    EXPECT_EQ(s.database.host, "banco.planta");
    EXPECT_EQ(s.database.port, 5433);
    EXPECT_EQ(s.database.user, "postgres");
    EXPECT_EQ(s.database.password, "senha");
    EXPECT_EQ(s.database.database, "dadosbrutos");

    // A client id set on the form data replaces the fallback built from the computer name on the
    // next read.
    mqtt.clientID = "coletor-1";
    s = read_settings(ini, mqtt, db, base.path());
    EXPECT_EQ(s.mqtt.client_id, "coletor-1");
}

}  // namespace
}  // namespace dadosbrutos::testing
