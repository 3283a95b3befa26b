#pragma once
// TPersDadosBrutosHandler: the last link of the chain. /IoT/<sensor>/PERSISTIRDADOSBRUTOS switches a sensor's
// raw-data persistence on ("1", "1|0", "1|<UTC time stamp>") or off ("0") in the persistence thread, which keeps
// the switch table and the sensor's subscriptions. Runs on the thread that delivers messages; no state of its own.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/uMQTTReqHandler.h"

namespace dadosbrutos {

class TThPersDadosBrutos;

class TPersDadosBrutosHandler : public TMQTTReqHandler {
public:
    TPersDadosBrutosHandler(platform::pg_connection* pDBConnection, TThPersDadosBrutos* pThread,
                            std::vector<std::string> pTopic);

    bool handle(std::string_view pTopic, std::string_view pPayload) override;

private:
    TThPersDadosBrutos* fThread;  // not owned
    platform::regex fRXTopic;
    platform::regex fRXPayload;
};

// Reads the payload's time stamp (yyyy-mm-ddThh:nn:ss.zzzZ, as the payload expression lets it through) as a UTC
// instant. Throws std::invalid_argument for a date or time that does not exist or mixed separators. A date beyond
// the clock's years (1677 to 2262) gives its first or last instant.
std::chrono::system_clock::time_point LerDataHoraISO8601UTC(std::string_view pTexto);

}  // namespace dadosbrutos
