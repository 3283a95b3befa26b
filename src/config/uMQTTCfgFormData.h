#pragma once
// The "mqtt" section of the configuration file: the broker connection settings.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "config/uFormData.h"

namespace dadosbrutos {

// The user name and password that TMQTTCfgFormData::reset() gives. They are settings shipped with the program
// (config/mqtt-defaults.ini), not part of the code; empty until set or loaded. Process-wide and thread-safe.
void SetDefaultCredentials(std::string user, std::string password);
// {user, password} in force now.
std::pair<std::string, std::string> DefaultCredentials();
// Reads the keys "MqttUsuarioPadrao" and "MqttSenhaPadrao" of section "Geral" from the INI file at `path` and
// sets those present. False, and nothing changes, when the file is missing or cannot be read.
bool LoadDefaultCredentials(const std::filesystem::path& path);
// Loads the shipped defaults (config/mqtt-defaults.ini) from the base folder, or else from beside the executable.
void LoadShippedDefaults();

class TMQTTCfgFormData : public TFormData {
public:
    TMQTTCfgFormData() { TMQTTCfgFormData::reset(); }

    std::string brokerHostname;
    std::string username;
    std::string password;
    std::string clientID;
    std::int32_t port = 0;
    std::int32_t autoReconnectInterval = 0;
    bool autoReconnect = false;
    bool useSSL = false;

    nlohmann::ordered_json toJsonObj() const override;
    void reset() override;
    using TFormData::loadFromJson;
    // Reads the members in file order and stores each one at once; the first missing or unreadable member
    // stops the reading with TFormDataError, leaving the later fields as they were. "use_ssl" absent or not
    // a Boolean means true.
    void loadFromJson(const nlohmann::ordered_json& json) override;

    void fill(const std::string& pBrokerHostname, const std::string& pUsername, const std::string& pPassword,
              const std::string& pClientID, std::int32_t pPort, std::int32_t pAutoReconnectInterval,
              bool pAutoReconnect, bool pUseSSL);
};

}  // namespace dadosbrutos
