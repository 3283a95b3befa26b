#pragma once
// THorimetroHandler: HORIMETRO (hour-meter) values for the horimetro history.
// Claims its topics, takes the sensor id from the topic and hands the value to the persistence thread without
// waiting on the database. Runs on the thread that delivers messages; keeps no state between messages.

#include <string>
#include <string_view>
#include <vector>

#include "handlers/uMQTTReqHandler.h"

namespace dadosbrutos {

class TThPersDadosBrutos;

class THorimetroHandler : public TMQTTReqHandler {
public:
    THorimetroHandler(platform::pg_connection* fDBConn, TThPersDadosBrutos* pThread, std::vector<std::string> pTopic);

    bool handle(std::string_view pTopic, std::string_view pPayload) override;

private:
    TThPersDadosBrutos* fThread;  // not owned
    platform::regex fRXTopic;
};

}  // namespace dadosbrutos
