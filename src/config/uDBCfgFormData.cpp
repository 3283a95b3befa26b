/*
 * Converts the PostgreSQL connection settings to and from a JSON object, restores fixed defaults,
 * and fills the settings from plain values, passing the password through encrypt.
 */
#include "config/uDBCfgFormData.h"

namespace dadosbrutos {

nlohmann::ordered_json TDBCfgFormData::toJsonObj() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["server"] = jsonString(server);
    json["database"] = jsonString(database);
    json["username"] = jsonString(username);
    json["password"] = jsonString(password);
    json["port"] = jsonNumber(port);
    return json;
}

void TDBCfgFormData::reset() {
    server = "localhost";
    database = "my_database";
    username = "admin";
    password.clear();
    port = 8080;
}

void TDBCfgFormData::loadFromJson(const nlohmann::ordered_json& json) {
    // Members are assigned one by one, so a failure at "port" would leave the four text members
    // from the file; reset restores them all before the rethrow.
    try {
        server = readText(json, "server");
        database = readText(json, "database");
        username = readText(json, "username");
        password = readText(json, "password");
        port = readInteger(json, "port");
    } catch (...) {
        reset();
        throw;
    }
}

void TDBCfgFormData::fill(const std::string& pServer, const std::string& pDatabase, const std::string& pUsername,
                          const std::string& pPassword, std::int32_t pPort) {
    server = pServer;
    database = pDatabase;
    username = pUsername;
    // Only the password goes through encrypt, and toJsonObj later writes whatever encrypt
    // returned.
    password = encrypt(pPassword);
    port = pPort;
}

}  // namespace dadosbrutos
