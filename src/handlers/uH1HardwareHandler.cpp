#include "handlers/uH1HardwareHandler.h"

#include <array>
#include <optional>
#include <stdexcept>

#include "common/uRegisterLog.h"
#include "platform/paths.h"
#include "platform/pg_connection.h"

namespace dadosbrutos {

namespace {

constexpr std::string_view kHardwareSensorsSql =
    "select tsensor_id from tsensor where tsensor_id like $$S%$$ or tsensor_id like $$M%$$ or tsensor_id like $$P%$$";
// :sensor bound by position.
constexpr std::string_view kLastStateSql =
    "select valor from resumodetalhes where sensor_id = $1 and tagmtconnectid = $$99$$ order by datahora desc limit 1";
constexpr std::string_view kIgnoreListSql =
    "select tsensor_id, tsensor_dadosbrutos_ignore_flag from tsensor where tsensor_id like $$S%$$ or tsensor_id like "
    "$$M%$$ or tsensor_id like $$P%$$";

platform::pg_connection& Connection(platform::pg_connection* conn) {
    if (!conn) throw std::runtime_error("sem conexão com o banco de dados");
    return *conn;
}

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
    throw std::runtime_error(message);
}

}  // namespace

TH1HardwareHandler::TH1HardwareHandler(platform::pg_connection* dbConn, std::vector<std::string> mqttTopics,
                                       platform::mqtt_session& mqtt, std::filesystem::path baseFolder,
                                       THwdH1Summary::clock_fn clock)
    : TMQTTReqHandler(dbConn, std::move(mqttTopics)),
      h1Summary(mqtt, baseFolder.empty() ? platform::base_folder() : std::move(baseFolder), std::move(clock)),
      topicRegexp(CompileTopicRegex(std::string(TopicPrefixRegex) + "H1$")) {
    LoadHardwareSensors();
    LoadIgnoreList();
}

void TH1HardwareHandler::LoadHardwareSensors() {
    TRegisterLog::Log(PackageLogLabel, "Loading hardware sensors", false);
    auto& conn = Connection(fDBConn);
    const platform::pg_rows sensors = conn.query(kHardwareSensorsSql);
    for (std::size_t r = 0; r < sensors.size(); ++r) {
        const std::string_view id = sensors.value(r, 0).value_or(std::string_view{});
        const std::string state = ReadLastState(id);
        if (!state.empty()) h1Summary.CheckAndSend(id, state);
    }
    TRegisterLog::Log(PackageLogLabel, std::to_string(h1Summary.countMachines()) + " hardware sensors loaded", false);
}

std::string TH1HardwareHandler::ReadLastState(std::string_view pSensorID) {
    const std::array<std::optional<std::string_view>, 1> params{pSensorID};
    const platform::pg_rows rows = Connection(fDBConn).query(kLastStateSql, params);
    if (rows.empty()) return "-1";
    const std::string_view valor = rows.value(0, 0).value_or(std::string_view{});
    if (valor == "ACTIVE") return "1";
    if (valor == "STOP") return "0";
    return "-1";
}

void TH1HardwareHandler::LoadIgnoreList() {
    TRegisterLog::Log(PackageLogLabel, "Loading ignore list...", false);
    ignoreList.clear();
    try {
        const platform::pg_rows rows = Connection(fDBConn).query(kIgnoreListSql);
        const std::size_t idColumn = rows.column("tsensor_id");
        const std::size_t flagColumn = rows.column("tsensor_dadosbrutos_ignore_flag");
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (!AsBoolean(rows.value(r, flagColumn))) continue;
            const std::string_view id = rows.value(r, idColumn).value_or(std::string_view{});
            if (!ignoreList.emplace(id).second) throw std::runtime_error("sensor repetido na lista de ignorados: " + std::string(id));
        }
        TRegisterLog::Log(PackageLogLabel, std::to_string(ignoreList.size()) + " hardwares ignored", false);
    } catch (const std::exception& e) {
        TRegisterLog::Log(PackageLogLabel, std::string("Cannot load ignore list: ") + e.what(), true);
    } catch (...) {
        TRegisterLog::Log(PackageLogLabel, "Cannot load ignore list: erro desconhecido", true);
    }
}

bool TH1HardwareHandler::handle(std::string_view pTopic, std::string_view pPayload) {
    platform::regex::match m;
    if (topicRegexp.search(pTopic, m)) FeedSummary(pTopic, m[1], pPayload);
    if (pTopic == ReloadIgnoreListTopic) {
        LoadIgnoreList();
        return true;
    }
    return handleNext(pTopic, pPayload);
}

void TH1HardwareHandler::FeedSummary(std::string_view pTopic, std::string_view pSensorID, std::string_view pPayload) {
    std::string_view text;  // the payload as far as it was decoded, for the error line
    trap(
        [&] {
            if (ignoreList.find(pSensorID) != ignoreList.end()) return;
            text = decode_utf8(pPayload);
            h1Summary.CheckAndSend(pSensorID, text);
        },
        [&](std::string_view message) {
            TRegisterLog::Log(PackageLogLabel, enqueue_error_line("Erro ao processar H1: ", message, pTopic, text), false);
        });
}

}  // namespace dadosbrutos
