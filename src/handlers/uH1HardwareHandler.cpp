/*
 * Feeds the H1 summaries of hardware sensors and keeps a list of sensors whose H1 is not
 * summarised. When it is made with a connection, it reads the tsensor ids starting with S, M or P,
 * each with its last recorded state. It replays those states into the summary and loads the ignore
 * list; a failure is logged and leaves the handler unseeded. At run time each H1 message not on
 * the list goes to h1Summary and then on down the chain. The reload topic either calls
 * fPedirRecarga or rereads the list on the spot, and every applied list gets a new version number.
 */
#include "handlers/uH1HardwareHandler.h"

#include <array>
#include <atomic>
#include <optional>
#include <stdexcept>

#include "common/uRegisterLog.h"
#include "platform/paths.h"
#include "platform/pg_connection.h"

namespace dadosbrutos {

namespace {

// The like patterns pick hardware ids by their first letter; $$...$$ is PostgreSQL dollar quoting,
// so the patterns need no escaped quotes.
constexpr std::string_view kHardwareSensorsSql =
    "select tsensor_id from tsensor where tsensor_id like $$S%$$ or tsensor_id like $$M%$$ or tsensor_id like $$P%$$";
// :sensor bound by position.
constexpr std::string_view kLastStateSql =
    "select valor from resumodetalhes where sensor_id = $1 and tagmtconnectid = $$99$$ order by datahora desc limit 1";
// The same sensor set as kHardwareSensorsSql plus the flag, so the ignore list only ever names S,
// M or P sensors.
constexpr std::string_view kIgnoreListSql =
    "select tsensor_id, tsensor_dadosbrutos_ignore_flag from tsensor where tsensor_id like $$S%$$ or tsensor_id like "
    "$$M%$$ or tsensor_id like $$P%$$";

std::uint64_t NovaVersao() noexcept {
    // Relaxed fetch_add still hands out distinct, increasing values across threads, and the first
    // call returns 1.
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

platform::pg_connection& Connection(platform::pg_connection* conn) {
    // Turns a missing connection into an exception, which the callers' try blocks and trap
    // handlers log.
    if (!conn) throw std::runtime_error("sem conexão com o banco de dados");
    return *conn;
}

// Only the letters of a are lowered, so b must already be lowercase: "TRUE" matches "true", but
// "true" does not match "TRUE".
bool EqualsNoCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// A column read as a Boolean: PostgreSQL's t/f and the usual spellings; NULL reads as false.
bool AsBoolean(std::optional<std::string_view> v) {
    if (!v) return false;
    for (std::string_view t : {"t", "true", "1", "y", "yes", "on"})
        if (EqualsNoCase(*v, t)) return true;
    for (std::string_view f : {"f", "false", "0", "n", "no", "off"})
        if (EqualsNoCase(*v, f)) return false;
    std::string message = "'";  // appended: g++ 12 warns falsely (-Wrestrict) on the concatenated form
    message.append(*v).append("' is not a valid boolean value");
    // Any other spelling, such as "maybe", throws, and that fails ReadIgnoreList as a whole.
    throw std::runtime_error(message);
}

}  // namespace

TH1HardwareHandler::TH1HardwareHandler(platform::pg_connection* dbConn, std::vector<std::string> mqttTopics,
                                       platform::mqtt_session& mqtt, std::filesystem::path baseFolder,
                                       THwdH1Summary::clock_fn clock)
    : TMQTTReqHandler(dbConn, std::move(mqttTopics)),
      h1Summary(mqtt, baseFolder.empty() ? platform::base_folder() : std::move(baseFolder), std::move(clock)),
      topicRegexp(CompileTopicRegex(std::string(TopicPrefixRegex) + "H1$")) {
    // Without a connection no seed is read and ApplySeed is not called.
    if (!fDBConn) return;
    try {
        // Load first, then apply: a query failure throws before anything is applied, so the
        // summary and the list stay as constructed.
        ApplySeed(LoadSeed(Connection(fDBConn)));
    } catch (const std::exception& e) {
        TRegisterLog::Log(PackageLogLabel,
                          std::string("Sensores de hardware não carregados (os resumos seguem sem o último estado "
                                      "gravado até o banco responder): ") + e.what(),
                          true);
    }
}

TH1HardwareHandler::seed_data TH1HardwareHandler::LoadSeed(platform::pg_connection& conn) {
    seed_data seed;
    TRegisterLog::Log(PackageLogLabel, "Loading hardware sensors", false);
    const platform::pg_rows sensors = conn.query(kHardwareSensorsSql);
    seed.lastStates.reserve(sensors.size());
    for (std::size_t r = 0; r < sensors.size(); ++r) {
        // A NULL id reads as empty and is still looked up.
        const std::string_view id = sensors.value(r, 0).value_or(std::string_view{});
        seed.lastStates.emplace_back(std::string(id), ReadLastState(conn, id));
    }
    TRegisterLog::Log(PackageLogLabel, std::to_string(seed.lastStates.size()) + " hardware sensors loaded", false);
    TRegisterLog::Log(PackageLogLabel, "Loading ignore list...", false);
    // The ignore list has its own try, so a bad flag or a repeated sensor loses only the list and
    // keeps the loaded last states.
    try {
        seed.ignored = ReadIgnoreList(conn);
        TRegisterLog::Log(PackageLogLabel, std::to_string(seed.ignored.size()) + " hardwares ignored", false);
    } catch (const std::exception& e) {
        TRegisterLog::Log(PackageLogLabel, std::string("Cannot load ignore list: ") + e.what(), true);
    }
    return seed;
}

void TH1HardwareHandler::ApplySeed(const seed_data& seed) {
    for (const auto& [id, state] : seed.lastStates)
        if (!state.empty() && h1Summary.machine(id) == nullptr) h1Summary.CheckAndSend(id, state);
    ApplyIgnoreList(seed.ignored);
    // Set last, so it marks a seed that was applied in full.
    fSemeado = true;
}

void TH1HardwareHandler::ApplyIgnoreList(const std::vector<std::string>& ignored) {
    ignoreList.clear();
    ignoreList.insert(ignored.begin(), ignored.end());
    // Every applied list gets a fresh version, an empty list included.
    fVersao = NovaVersao();
}

void TH1HardwareHandler::Reseed(const seed_data& seed) {
    // Clearing first empties the machines, so the machine check in ApplySeed cannot keep stale
    // states from before the reseed.
    h1Summary.Clear();
    ApplySeed(seed);
}

void TH1HardwareHandler::SendPendingSummaries() {
    // Errors are logged rather than thrown, so a failed send does not reach the caller.
    trap([&] { h1Summary.SendPending(); },
         [&](std::string_view message) {
             TRegisterLog::Log(PackageLogLabel, std::string("Resumos pendentes não enviados: ").append(message), true);
         });
}

std::string TH1HardwareHandler::ReadLastState(platform::pg_connection& conn, std::string_view pSensorID) {
    const std::array<std::optional<std::string_view>, 1> params{pSensorID};
    const platform::pg_rows rows = conn.query(kLastStateSql, params);
    // No row reads as "-1", and so does any valor other than ACTIVE or STOP, a NULL included.
    if (rows.empty()) return "-1";
    const std::string_view valor = rows.value(0, 0).value_or(std::string_view{});
    if (valor == "ACTIVE") return "1";
    if (valor == "STOP") return "0";
    return "-1";
}

std::vector<std::string> TH1HardwareHandler::ReadIgnoreList(platform::pg_connection& conn) {
    const platform::pg_rows rows = conn.query(kIgnoreListSql);
    // Columns are found by name, not by position in the select.
    const std::size_t idColumn = rows.column("tsensor_id");
    const std::size_t flagColumn = rows.column("tsensor_dadosbrutos_ignore_flag");
    std::vector<std::string> ignored;
    // The views point into rows, which lives until the return, so the set holds no dangling views.
    std::unordered_set<std::string_view> seen;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (!AsBoolean(rows.value(r, flagColumn))) continue;
        const std::string_view id = rows.value(r, idColumn).value_or(std::string_view{});
        // A sensor flagged twice fails the whole read rather than being listed twice.
        if (!seen.insert(id).second) throw std::runtime_error("sensor repetido na lista de ignorados: " + std::string(id));
        ignored.emplace_back(id);
    }
    return ignored;
}

// Unlike ReadIgnoreList, a failed read does not throw here: it is logged and gives nullopt.
std::optional<std::vector<std::string>> TH1HardwareHandler::LoadIgnoreList(platform::pg_connection& conn) {
    TRegisterLog::Log(PackageLogLabel, "Loading ignore list...", false);
    try {
        auto ignored = ReadIgnoreList(conn);
        TRegisterLog::Log(PackageLogLabel, std::to_string(ignored.size()) + " hardwares ignored", false);
        return ignored;
    } catch (const std::exception& e) {
        TRegisterLog::Log(PackageLogLabel, std::string("Cannot load ignore list: ") + e.what(), true);
    } catch (...) {
        TRegisterLog::Log(PackageLogLabel, "Cannot load ignore list: erro desconhecido", true);
    }
    return std::nullopt;
}

bool TH1HardwareHandler::handle(std::string_view pTopic, std::string_view pPayload) {
    platform::regex::match m;
    // An H1 topic feeds the summary and then, not being the reload topic, reaches handleNext
    // below, so TH1Handler still gets it.
    if (topicRegexp.search(pTopic, m)) FeedSummary(pTopic, m[1], pPayload);
    if (pTopic == ReloadIgnoreListTopic) {
        // When fPedirRecarga is set, the reload is left to it and nothing is read here.
        if (fPedirRecarga) {
            fPedirRecarga();
        } else {
            // Read where it stands (tests, benchmarks): a list that cannot be read ignores nobody.
            trap([&] { ApplyIgnoreList(LoadIgnoreList(Connection(fDBConn)).value_or(std::vector<std::string>{})); },
                 [&](std::string_view message) {
                     TRegisterLog::Log(PackageLogLabel, std::string("Cannot load ignore list: ").append(message), true);
                     // Reached when Connection throws: the list is cleared without a new version.
                     ignoreList.clear();
                 });
        }
        // The reload topic is claimed and never passed on.
        return true;
    }
    return handleNext(pTopic, pPayload);
}

void TH1HardwareHandler::FeedSummary(std::string_view pTopic, std::string_view pSensorID, std::string_view pPayload) {
    std::string_view text;  // the payload as far as it was decoded, for the error line
    trap(
        [&] {
            // Ignored sensors are skipped before decoding, so their payload is never checked.
            if (ignoreList.find(pSensorID) != ignoreList.end()) return;
            text = decode_utf8(pPayload);
            h1Summary.CheckAndSend(pSensorID, text);
        },
        [&](std::string_view message) {
            // Only logged; handle still passes the message on to the next handler.
            TRegisterLog::Log(PackageLogLabel, enqueue_error_line("Erro ao processar H1: ", message, pTopic, text), false);
        });
}

}  // namespace dadosbrutos
