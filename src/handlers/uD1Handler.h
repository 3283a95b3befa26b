#pragma once
// TD1Handler: D1 values of sensors whose raw-data persistence is on; the thread applies the switch.
// Claims its topics, takes the sensor id from the topic and hands the value to the persistence thread without
// waiting on the database. Runs on the thread that delivers messages; keeps no state between messages.

#include <string>
#include <string_view>
#include <vector>

#include "handlers/uMQTTReqHandler.h"

namespace dadosbrutos {

class TThPersDadosBrutos;

class TD1Handler : public TMQTTReqHandler {
public:
    TD1Handler(platform::pg_connection* fDBConn, TThPersDadosBrutos* pThread, std::vector<std::string> pTopic);

    bool handle(std::string_view pTopic, std::string_view pPayload) override;

private:
    TThPersDadosBrutos* fThread;  // not owned
    platform::regex fRXTopic;
};

}  // namespace dadosbrutos
