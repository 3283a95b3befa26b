/*
 * Tests THwdH1Summary, which keeps each tracked serial's last raw value and the time since it
 * began, and publishes a summary line to /IoT/<serial>/RESUMO when the value changes. While the
 * session is disconnected, or when a publish throws, the summary goes to a file in the resumos
 * folder instead. On the next change made while connected, stored files go out oldest first, ahead
 * of the live summary. The fixture gives the summary a clock that returns its own now member, a
 * recording MQTT session and a recording log mirror. A last test pins down how H1ClockSeconds
 * turns a time point into whole seconds.
 */
#include "summary/HwdH1Summary.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "common/uRegisterLog.h"
#include "domain/collector_metrics.h"
#include "platform/mqtt_error.h"
#include "summary/IoT.ResumoReg.h"
#include "support/helpers.h"
#include "support/recorders.h"
#include "support/servers.h"

namespace dadosbrutos {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using dadosbrutos::testing::read_file;
using dadosbrutos::testing::recording_log;
using dadosbrutos::testing::recording_session;
using dadosbrutos::testing::temp_dir;

// Opened in binary so the file holds exactly the given bytes, CR LF included; an empty content
// leaves an empty file.
void WriteFile(const fs::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary);
    out << content;
}

// Only regular files count, dot-named temporaries included, and the names are sorted so
// comparisons with expected vectors do not depend on directory order.
std::vector<std::string> FileNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.is_regular_file()) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TResumoReg Parse(std::string_view line) {
    TResumoReg reg;
    reg.Split(line);
    return reg;
}

// A stored or re-sent summary: the line followed by CR LF.
TResumoReg ParseStored(std::string_view text) {
    // The size check keeps substr in range: a one-character text is compared whole, fails the
    // expectation and leaves an empty line for Parse.
    EXPECT_EQ(text.substr(text.size() < 2 ? 0 : text.size() - 2), "\r\n");
    return Parse(text.substr(0, text.size() < 2 ? 0 : text.size() - 2));
}

class THwdH1SummaryTest : public ::testing::Test {
protected:
    // The log is configured before the summary exists so that the mirror records whatever the
    // constructor writes; the clock lambda reads now, so tests move time by assigning to it.
    void SetUp() override {
        TRegisterLog::SetProperties(mirror, logs.path(), "DadosBrutos", 5);
        summary = std::make_unique<THwdH1Summary>(mqtt, base.path(), [this] { return now; });
    }
    void TearDown() override {
        // The summary is destroyed while the log is still configured, and only then is the log
        // emptied.
        summary.reset();
        TRegisterLog::SetProperties(nullptr, {}, "", 0);
    }

    fs::path resumos() const { return base.path() / "Velmora_SMPSensor" / "resumos"; }
    // Builds the stored file name from the serial and H1ClockSeconds; a second summary in the same
    // second gets "-1" appended (see the disconnected test).
    std::string Name(std::string_view serial, system_clock::time_point t) const {
        return std::string(serial) + std::to_string(H1ClockSeconds(t));
    }
    // Stores one summary of serial while the broker is away: a first value, then a change.
    void StoreChange(std::string_view serial, system_clock::time_point t) {
        // The connection state and now are saved and restored, so a stored change at time t leaves
        // the rest of the test as it was; "1" then "0" gives exactly one file.
        const bool was = mqtt.is_connected();
        mqtt.set_connected(false);
        const auto saved = now;
        now = t;
        summary->CheckAndSend(serial, "1");
        summary->CheckAndSend(serial, "0");
        now = saved;
        mqtt.set_connected(was);
    }

    temp_dir base;
    temp_dir logs;
    std::shared_ptr<recording_log> mirror = std::make_shared<recording_log>();
    recording_session mqtt;
    // The 123 ms fraction keeps later steps inside one second: 14:07:09.123 plus 5 s is
    // 14:07:14.123, and a further 400 ms is 14:07:14.523, the same whole second.
    system_clock::time_point now = sys_days{2024y / March / 5} + 14h + 7min + 9s + 123ms;
    std::unique_ptr<THwdH1Summary> summary;
};

TEST_F(THwdH1SummaryTest, CreatesItsFolders) {
    EXPECT_TRUE(fs::is_directory(resumos()));
    EXPECT_EQ(summary->resumosPath(), resumos());
    EXPECT_EQ(summary->defaultPath(), base.path() / "Velmora_SMPSensor");
}

// Construction needs the base folder to exist already and throws rather than create it.
TEST_F(THwdH1SummaryTest, MissingBaseFolderFailsConstruction) {
    EXPECT_THROW(THwdH1Summary(mqtt, base.path() / "nao-existe"), fs::filesystem_error);
}

TEST_F(THwdH1SummaryTest, FirstValueMakesNoSummary) {
    summary->CheckAndSend("M0012", "1");
    EXPECT_TRUE(mqtt.published().empty());
    EXPECT_EQ(summary->countMachines(), 1u);
    ASSERT_NE(summary->machine("M0012"), nullptr);
    EXPECT_FALSE(summary->machine("M0012")->alterou());
    // A machine's first value leaves nothing changed and a previous value of "-1".
    EXPECT_EQ(summary->machine("M0012")->valorAnterior(), "-1");
    EXPECT_TRUE(FileNames(resumos()).empty());
}

// Past its bound a new machine is not tracked (counted, one line a minute); the machines held still summarise.
TEST_F(THwdH1SummaryTest, NewMachinesPastTheBoundAreRefused) {
    // A bound of 2: M0001 and M0002 are held, and M0003 and S0004 are both refused and counted.
    THwdH1Summary bounded(mqtt, base.path(), [this] { return now; }, 2);
    const auto refused = collector().sensors_refused(sensor_map::resumo_h1);
    for (const char* serial : {"M0001", "M0002", "M0003", "S0004"}) bounded.CheckAndSend(serial, "1");
    EXPECT_EQ(bounded.countMachines(), 2u);
    EXPECT_EQ(bounded.machine("M0003"), nullptr);
    EXPECT_EQ(collector().sensors_refused(sensor_map::resumo_h1) - refused, 2u);
    const auto lines = mirror->containing("Limite de máquinas do resumo H1 atingido (2 entradas)");
    ASSERT_EQ(lines.size(), 1u);
    // Only one line is written for the two refusals, and it names M0003 as the last refused with a
    // count of 1, so S0004 adds to the counter but not to the log.
    EXPECT_NE(lines[0].find("1 sensor novo recusado, o último M0003"), std::string::npos) << lines[0];

    // A machine held before the bound was reached still publishes on a change.
    bounded.CheckAndSend("M0002", "0");
    ASSERT_EQ(mqtt.published().size(), 1u);
    EXPECT_EQ(mqtt.published()[0].topic, "/IoT/M0002/RESUMO");
}

TEST_F(THwdH1SummaryTest, ChangePublishesPreviousStateAndSeconds) {
    summary->CheckAndSend("M0012", "1");
    // An hour between the first value and the change gives tempoAcumulado 3600.
    now += 3600s;
    summary->CheckAndSend("M0012", "0");

    ASSERT_EQ(mqtt.published().size(), 1u);
    const auto m = mqtt.published()[0];
    EXPECT_EQ(m.topic, "/IoT/M0012/RESUMO");
    EXPECT_EQ(m.qos, 0);
    EXPECT_FALSE(m.retain);
    // A live summary carries no CR; only stored files and their re-sent copies end in CR LF.
    EXPECT_EQ(m.payload.find('\r'), std::string::npos);
    const TResumoReg reg = Parse(m.payload);
    EXPECT_EQ(reg.sensorId, "M0012");
    // The summary is stamped with the time of the change, not of the first value.
    EXPECT_EQ(reg.dataHora, now);
    EXPECT_EQ(reg.tag, "H1");
    EXPECT_EQ(reg.tagId, "99");
    EXPECT_EQ(reg.valor, "STOP");
    EXPECT_EQ(reg.valorAnterior, "ACTIVE");
    EXPECT_EQ(reg.alterouEstado, "1");
    EXPECT_EQ(reg.tempoAcumulado, 3600);
    EXPECT_EQ(summary->resumosCount(), 1);
}

TEST_F(THwdH1SummaryTest, RepeatedValueNeitherPublishesNorRestartsTheCount) {
    summary->CheckAndSend("S0001", "1");
    now += 10s;
    summary->CheckAndSend("S0001", "1");
    EXPECT_TRUE(mqtt.published().empty());
    // A repeated value does not restart the count: 10 s after the first value the machine reports
    // 10, and the change 15 s later reports 25.
    EXPECT_EQ(summary->machine("S0001")->tempoAcumulado(), 10);
    now += 15s;
    summary->CheckAndSend("S0001", "0");
    ASSERT_EQ(mqtt.published().size(), 1u);
    EXPECT_EQ(Parse(mqtt.published()[0].payload).tempoAcumulado, 25);
}

// Values compare as raw texts; the state names come from them.
TEST_F(THwdH1SummaryTest, RawValueChangesAndTheirStateNames) {
    struct change {
        const char* serial;
        const char* first;
        const char* second;
        const char* valor;
        const char* anterior;
    };
    // Read together, the cases map "-1" to POWER_OFF and "0" to STOP, and any other text, "1",
    // "2", "" and " 0" among them, to ACTIVE; "1" to "2" is still a change although both states
    // are ACTIVE.
    const change cases[] = {
        {"M0001", "1", "2", "ACTIVE", "ACTIVE"},
        {"M0002", "-1", "", "ACTIVE", "POWER_OFF"},  // empty is a value of its own
        {"M0003", "", "-1", "POWER_OFF", "ACTIVE"},
        {"P0004", "0", " 0", "ACTIVE", "STOP"},
        {"S0005", "-1", "0", "STOP", "POWER_OFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        // Cleared per case so that each case counts only its own publish.
        mqtt.clear();
        summary->CheckAndSend(c.serial, c.first);
        summary->CheckAndSend(c.serial, c.second);
        ASSERT_EQ(mqtt.published().size(), 1u);
        const TResumoReg reg = Parse(mqtt.published()[0].payload);
        EXPECT_EQ(reg.valor, c.valor);
        EXPECT_EQ(reg.valorAnterior, c.anterior);
        EXPECT_EQ(reg.alterouEstado, "1");
    }
}

TEST_F(THwdH1SummaryTest, OnlySerialsBeginningWithUpperCaseSMPAreTracked) {
    // Lower-case letters, letters other than S, M and P, bare digits and the empty serial all
    // leave no machine behind.
    for (const char* serial : {"m0012", "s0012", "p0012", "X0012", "0012", ""}) {
        summary->CheckAndSend(serial, "1");
        summary->CheckAndSend(serial, "0");
    }
    EXPECT_EQ(summary->countMachines(), 0u);
    EXPECT_TRUE(mqtt.published().empty());
}

TEST_F(THwdH1SummaryTest, ClearForgetsMachinesAndCount) {
    summary->CheckAndSend("M0012", "1");
    summary->CheckAndSend("M0012", "0");
    // Clear drops the machines and the published count, so "1" for M0012 is a first value again
    // and nothing more is published.
    summary->Clear();
    EXPECT_EQ(summary->countMachines(), 0u);
    EXPECT_EQ(summary->resumosCount(), 0);
    summary->CheckAndSend("M0012", "1");  // a first value again
    EXPECT_EQ(mqtt.published().size(), 1u);
}

TEST_F(THwdH1SummaryTest, StoresWhileDisconnectedAndKeepsTwoSummariesOfOneSecond) {
    mqtt.set_connected(false);
    summary->CheckAndSend("M0012", "1");
    now += 5s;
    summary->CheckAndSend("M0012", "0");
    now += 400ms;  // same second
    summary->CheckAndSend("M0012", "1");

    EXPECT_TRUE(mqtt.published().empty());
    // Stored summaries do not add to resumosCount; it grows only when something is published.
    EXPECT_EQ(summary->resumosCount(), 0);
    const std::string name = Name("M0012", now);
    const auto names = FileNames(resumos());
    // Both changes fall in the same whole second, so the second file takes the first one's name
    // plus "-1".
    ASSERT_EQ(names, (std::vector<std::string>{name, name + "-1"}));
    for (const auto& n : names) {
        const std::string content = read_file(resumos() / n);
        ASSERT_GE(content.size(), 2u);
        EXPECT_EQ(content.substr(content.size() - 2), "\r\n");
        // The only CR is the one before the final LF, so each file holds a single line.
        EXPECT_EQ(content.find('\r'), content.size() - 2);      // one line
        EXPECT_NE(content.substr(0, 3), "\xEF\xBB\xBF");        // no BOM
        EXPECT_EQ(content.rfind("M0012|", 0), 0u);
    }
    EXPECT_EQ(ParseStored(read_file(resumos() / name)).valor, "STOP");
    EXPECT_EQ(ParseStored(read_file(resumos() / (name + "-1"))).valor, "ACTIVE");

    // Back online: both go out, the first stored first, then the live one.
    mqtt.set_connected(true);
    now += 2s;
    // A change made while connected is what sends the stored files: the two stored summaries with
    // their CR LF, then the live one.
    summary->CheckAndSend("M0012", "0");
    ASSERT_EQ(mqtt.published().size(), 3u);
    EXPECT_EQ(ParseStored(mqtt.published()[0].payload).valor, "STOP");
    EXPECT_EQ(ParseStored(mqtt.published()[1].payload).valor, "ACTIVE");
    EXPECT_EQ(Parse(mqtt.published()[2].payload).valor, "STOP");
    EXPECT_TRUE(FileNames(resumos()).empty());
}

// Three files are stored at t0 (S9), t0+1 s (M1) and t0+2 s (P5); sorted by name they would go M1,
// P5, S9, but they go out in time order.
TEST_F(THwdH1SummaryTest, StoredSummariesGoOutOldestFirstBeforeTheLiveOne) {
    // Name order (M1, P5, S9) differs from time order (S9, M1, P5).
    const auto stored_before = collector().summaries_stored.value();
    const auto published_before = collector().summaries_published.value();
    const auto t0 = now;
    StoreChange("S9", t0);
    StoreChange("M1", t0 + 1s);
    StoreChange("P5", t0 + 2s);
    ASSERT_EQ(FileNames(resumos()).size(), 3u);
    std::vector<std::string> stored;
    for (const char* n : {"S9", "M1", "P5"}) {
        // Picks the time at which each serial's file was stored, so the name matches what
        // StoreChange wrote.
        const auto name = Name(n, n[0] == 'S' ? t0 : n[0] == 'M' ? t0 + 1s : t0 + 2s);
        stored.push_back(read_file(resumos() / name));
    }

    now = t0 + 10s;
    summary->CheckAndSend("M0012", "1");
    summary->CheckAndSend("M0012", "0");

    ASSERT_EQ(mqtt.published().size(), 4u);
    const char* topics[] = {"/IoT/S9/RESUMO", "/IoT/M1/RESUMO", "/IoT/P5/RESUMO", "/IoT/M0012/RESUMO"};
    for (std::size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(mqtt.published()[k].topic, topics[k]);
        EXPECT_EQ(mqtt.published()[k].qos, 0);
        EXPECT_FALSE(mqtt.published()[k].retain);
        if (k < 3) {
            // A stored file is published byte for byte, CR LF included.
            EXPECT_EQ(mqtt.published()[k].payload, stored[k]);  // with its trailing CR LF
        }
    }
    EXPECT_EQ(mqtt.published()[3].payload.find('\n'), std::string::npos);
    EXPECT_TRUE(FileNames(resumos()).empty());
    // Three stored summaries and the live one make 4 publishes, and all of them count.
    EXPECT_EQ(summary->resumosCount(), 4);
    EXPECT_EQ(collector().summaries_stored.value() - stored_before, 3u);
    EXPECT_EQ(collector().summaries_published.value() - published_before, 4u);
}

// Each file that cannot be sent (empty, a blank line, a serial with "/" that no topic can carry,
// or one that cannot be read) is moved to invalidPath and logged in clDanger, and the valid stored
// file still goes out first.
TEST_F(THwdH1SummaryTest, InvalidPendingFilesAreMovedAsideAndTheRestGoOut) {
    StoreChange("M0001", now - 5s);
    WriteFile(resumos() / "M00021709647000", "");             // empty
    WriteFile(resumos() / "M00031709647000", "\r\n");         // an empty line, no serial
    WriteFile(resumos() / "M00041709647000", "M/4|x\r\n");     // a serial no topic can carry
    std::vector<std::string> invalid = {"M00021709647000", "M00031709647000", "M00041709647000"};
    // Running as root reads the file whatever its permissions, so the unreadable case is added
    // only for other users.
    if (::geteuid() != 0) {  // root reads everything
        WriteFile(resumos() / "M00051709647000", "M0005|x\r\n");
        fs::permissions(resumos() / "M00051709647000", fs::perms::none);
        invalid.push_back("M00051709647000");
    }
    // A ".tmp-" file is skipped: it is neither sent nor moved.
    WriteFile(resumos() / ".tmp-abc123", "M0006|meio");          // a write in progress is left alone

    summary->CheckAndSend("M0012", "1");
    summary->CheckAndSend("M0012", "0");

    ASSERT_EQ(mqtt.published().size(), 2u);
    EXPECT_EQ(mqtt.published()[0].topic, "/IoT/M0001/RESUMO");
    EXPECT_EQ(mqtt.published()[1].topic, "/IoT/M0012/RESUMO");
    EXPECT_EQ(FileNames(resumos()), std::vector<std::string>{".tmp-abc123"});
    EXPECT_EQ(FileNames(summary->invalidPath()), invalid);
    EXPECT_EQ(mirror->records_containing("movido para").size(), invalid.size());
    for (const auto& l : mirror->records_containing("movido para")) EXPECT_EQ(l.color, clDanger);
    EXPECT_EQ(summary->resumosCount(), 2);

    // A second file of the same name goes beside the first one in the aside folder.
    WriteFile(resumos() / "M00021709647000", "");
    summary->CheckAndSend("M0012", "1");
    EXPECT_TRUE(fs::exists(summary->invalidPath() / "M00021709647000-1"));
}

TEST_F(THwdH1SummaryTest, LivePublishThatThrowsIsStored) {
    summary->CheckAndSend("M0012", "1");
    mqtt.fail_publishes_after(0);
    // The exception reaches the caller, but the summary is stored first, so nothing is lost and
    // resumosCount stays 0.
    EXPECT_THROW(summary->CheckAndSend("M0012", "0"), platform::mqtt_error);
    EXPECT_EQ(summary->resumosCount(), 0);
    const auto names = FileNames(resumos());
    ASSERT_EQ(names, std::vector<std::string>{Name("M0012", now)});
    const std::string stored = read_file(resumos() / names[0]);
    EXPECT_EQ(ParseStored(stored).valor, "STOP");

    mqtt.fail_publishes_after(-1);
    now += 1s;
    summary->CheckAndSend("M0012", "1");
    ASSERT_EQ(mqtt.published().size(), 2u);
    // Once publishing works again, the stored copy goes out unchanged ahead of the new live
    // summary.
    EXPECT_EQ(mqtt.published()[0].payload, stored);
    EXPECT_EQ(summary->resumosCount(), 2);
}

TEST_F(THwdH1SummaryTest, FailedPassKeepsTheUnsentFilesAndStoresTheLiveSummary) {
    StoreChange("M0001", now - 3s);
    StoreChange("M0002", now - 2s);
    // The first publish succeeds and every later one throws: M0001 goes out, M0002 stays on disk,
    // and the live M0012 summary is stored beside it.
    mqtt.fail_publishes_after(1);  // the first stored one goes out, the second fails
    summary->CheckAndSend("M0012", "1");
    EXPECT_THROW(summary->CheckAndSend("M0012", "0"), platform::mqtt_error);

    ASSERT_EQ(mqtt.published().size(), 1u);
    EXPECT_EQ(mqtt.published()[0].topic, "/IoT/M0001/RESUMO");
    EXPECT_EQ(FileNames(resumos()), (std::vector<std::string>{Name("M0002", now - 2s), Name("M0012", now)}));
    EXPECT_EQ(summary->resumosCount(), 1);
}

TEST_F(THwdH1SummaryTest, StaleTemporaryFilesAreRemovedAtConstruction) {
    WriteFile(resumos() / ".tmp-old", "M0001|meio");
    WriteFile(resumos() / ".tmp-new", "M0001|meio");
    // Only the file aged an hour is removed when a summary is constructed; the fresh one may still
    // be in the middle of a write.
    fs::last_write_time(resumos() / ".tmp-old", fs::file_time_type::clock::now() - std::chrono::hours(1));
    THwdH1Summary other(mqtt, base.path());
    EXPECT_FALSE(fs::exists(resumos() / ".tmp-old"));
    EXPECT_TRUE(fs::exists(resumos() / ".tmp-new"));
}

// H1ClockSeconds takes the local wall-clock reading of the time and counts it as if it were UTC,
// dropping the fraction, which is what timegm over localtime_r computes; 10:00:00.5 and
// 10:00:00.999 give the same value.
TEST(H1ClockSeconds, CountsTheLocalReadingAsUtcAndDropsFractions) {
    const auto t = sys_days{2024y / July / 1} + 10h + 500ms;
    const std::time_t tt = system_clock::to_time_t(floor<seconds>(t));
    std::tm tm{};
    localtime_r(&tt, &tm);
    EXPECT_EQ(H1ClockSeconds(t), static_cast<std::int64_t>(timegm(&tm)));
    EXPECT_EQ(H1ClockSeconds(t + 499ms), H1ClockSeconds(t));

    // Three hours behind UTC: the reading is three hours less than the UTC count.
    const char* old = std::getenv("TZ");
    // TZ is saved and restored because tzset changes the zone for the whole process, and later
    // tests expect the original one.
    const std::string saved = old ? old : "";
    ::setenv("TZ", "<-03>3", 1);
    ::tzset();
    const std::int64_t behind = H1ClockSeconds(t);
    if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
    // At 10:00 UTC the local reading is 07:00, and counted as UTC it is 3 h less than the true
    // count.
    EXPECT_EQ(behind, duration_cast<seconds>(t.time_since_epoch()).count() - 3 * 3600);
}

}  // namespace
}  // namespace dadosbrutos
