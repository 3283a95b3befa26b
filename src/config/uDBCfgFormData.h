#pragma once
// The "database" section of the configuration file: the PostgreSQL connection settings.

#include <cstdint>
#include <string>

#include "config/uFormData.h"

namespace dadosbrutos {

class TDBCfgFormData : public TFormData {
public:
    TDBCfgFormData() { TDBCfgFormData::reset(); }

    std::string server;
    std::string database;
    std::string username;
    std::string password;
    std::int32_t port = 0;

    nlohmann::ordered_json toJsonObj() const override;
    void reset() override;
    using TFormData::loadFromJson;
    // All or nothing: any missing or unreadable member resets the whole section to its defaults and the
    // TFormDataError is rethrown.
    void loadFromJson(const nlohmann::ordered_json& json) override;

    void fill(const std::string& pServer, const std::string& pDatabase, const std::string& pUsername,
              const std::string& pPassword, std::int32_t pPort);
};

}  // namespace dadosbrutos
