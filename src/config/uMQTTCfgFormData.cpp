/*
 * Keeps the process-wide default broker credentials behind one mutex and converts the mqtt
 * section's fields to and from a JSON object. LoadShippedDefaults fills the credentials from the
 * first folder holding config/mqtt-defaults.ini. reset() copies whatever credentials are in force
 * at that moment into username and password, so defaults loaded after an object is built reach it
 * only through a later reset(). toJsonObj and loadFromJson use the same member names in the same
 * order, so whatever one writes, the other reads back.
 */
#include "config/uMQTTCfgFormData.h"

#include <mutex>

#include "config/simple_ini.h"
#include "platform/paths.h"

namespace dadosbrutos {

namespace {

// The two values share the lock that guards them, so a reader never sees the user of one set and
// the password of another.
struct default_credentials {
    std::mutex mutex;
    std::string user;
    std::string password;
};

// A function-local static is built on first call, and that construction is thread-safe. It
// therefore exists before any caller in another translation unit uses it, whatever the order of
// static initialization.
default_credentials& credentials() {
    static default_credentials instance;
    return instance;
}

}  // namespace

void SetDefaultCredentials(std::string user, std::string password) {
    auto& c = credentials();
    std::scoped_lock lock(c.mutex);
    c.user = std::move(user);
    c.password = std::move(password);
}

std::pair<std::string, std::string> DefaultCredentials() {
    auto& c = credentials();
    std::scoped_lock lock(c.mutex);
    return {c.user, c.password};
}

// The file is parsed before the lock is taken, so parsing never holds it. A key absent from the
// file keeps the value already set: a file with only the user key changes the user alone.
bool LoadDefaultCredentials(const std::filesystem::path& path) {
    config_detail::ini_document ini;
    if (!config_detail::load_ini(ini, path)) return false;
    auto user = config_detail::profile_value(ini, "Geral", "MqttUsuarioPadrao");
    auto password = config_detail::profile_value(ini, "Geral", "MqttSenhaPadrao");
    auto& c = credentials();
    std::scoped_lock lock(c.mutex);
    if (user) c.user = std::move(*user);
    if (password) c.password = std::move(*password);
    return true;
}

void LoadShippedDefaults() {
    // The base folder is tried first. The first folder whose file exists ends the search, even
    // when loading that file then fails, because LoadDefaultCredentials' result is not checked.
    for (const auto& folder : {platform::base_folder(), platform::executable_path().parent_path()}) {
        const auto file = folder / "config" / "mqtt-defaults.ini";
        // The error_code overload of exists does not throw, so a folder that cannot be inspected
        // counts as not having the file.
        std::error_code ec;
        if (std::filesystem::exists(file, ec)) {
            LoadDefaultCredentials(file);
            return;
        }
    }
}

nlohmann::ordered_json TMQTTCfgFormData::toJsonObj() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["broker_hostname"] = jsonString(brokerHostname);
    json["port"] = jsonNumber(port);
    json["username"] = jsonString(username);
    json["password"] = jsonString(encrypt(password));
    json["client_id"] = jsonString(clientID);
    json["auto_reconnect"] = jsonBool(autoReconnect);
    json["auto_reconnect_interval"] = jsonNumber(autoReconnectInterval);
    json["use_ssl"] = jsonBool(useSSL);
    return json;
}

void TMQTTCfgFormData::reset() {
    // A copy of the pair is taken under its lock, so a concurrent SetDefaultCredentials yields
    // either the old pair or the new one, never a mix.
    auto [user, pass] = DefaultCredentials();
    brokerHostname = "localhost";
    username = std::move(user);
    password = std::move(pass);
    clientID.clear();
    port = 8883;
    autoReconnectInterval = 10;
    autoReconnect = true;
    useSSL = true;
}

void TMQTTCfgFormData::loadFromJson(const nlohmann::ordered_json& json) {
    brokerHostname = readText(json, "broker_hostname");
    port = readInteger(json, "port");
    username = readText(json, "username");
    password = decrypt(readText(json, "password"));
    clientID = readText(json, "client_id");
    autoReconnect = readBool(json, "auto_reconnect");
    autoReconnectInterval = readInteger(json, "auto_reconnect_interval");
    // Unlike the other members, use_ssl is read leniently. A file written before the member
    // existed, or holding a non-Boolean value, loads with SSL on, the same as reset()'s default.
    auto ssl = json.find("use_ssl");
    useSSL = (ssl != json.end() && ssl->is_boolean()) ? ssl->get<bool>() : true;
}

void TMQTTCfgFormData::fill(const std::string& pBrokerHostname, const std::string& pUsername,
                            const std::string& pPassword, const std::string& pClientID, std::int32_t pPort,
                            std::int32_t pAutoReconnectInterval, bool pAutoReconnect, bool pUseSSL) {
    brokerHostname = pBrokerHostname;
    username = pUsername;
    password = pPassword;
    clientID = pClientID;
    port = pPort;
    autoReconnectInterval = pAutoReconnectInterval;
    autoReconnect = pAutoReconnect;
    useSSL = pUseSSL;
}

}  // namespace dadosbrutos
