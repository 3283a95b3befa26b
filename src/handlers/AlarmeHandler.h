#pragma once
// TAlarmeHandler: /IoT/<sensor>/ALARME and /IoT/<sensor>/MENSAGEM. The trimmed text becomes one row of talarme
// unless it only says normal, unavailable or -1. The row is handed to the persistence thread, which writes it
// (and keeps it while the database is away), so the handler never waits on the database. Runs on the thread
// that delivers messages; no state of its own.

#include <string>
#include <string_view>
#include <vector>

#include "handlers/uMQTTReqHandler.h"

namespace dadosbrutos {

class TThPersDadosBrutos;

class TAlarmeHandler : public TMQTTReqHandler {
public:
    TAlarmeHandler(platform::pg_connection* dbConn, TThPersDadosBrutos* pThread, std::vector<std::string> mqttTopics);

    bool handle(std::string_view pTopic, std::string_view pPayload) override;

private:
    TThPersDadosBrutos* fThread;  // not owned
    platform::regex regexpTopic;
    platform::regex regexpIgnorar;
};

// The text without every character of code 32 or lower at either end.
std::string_view TrimAlarme(std::string_view pTexto) noexcept;

}  // namespace dadosbrutos
