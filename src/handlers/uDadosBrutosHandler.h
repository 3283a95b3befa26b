#pragma once
// TDadosBrutosHandler: DADOS values (tag|value) of sensors whose raw-data persistence is on; the thread applies the
// switch. Claims its topics, takes the sensor id from the topic and hands the value to the persistence thread without
// waiting on the database. Runs on the thread that delivers messages; keeps no state between messages.

#include <string>
#include <string_view>
#include <vector>

#include "handlers/uMQTTReqHandler.h"

namespace dadosbrutos {

class TThPersDadosBrutos;

class TDadosBrutosHandler : public TMQTTReqHandler {
public:
    TDadosBrutosHandler(platform::pg_connection* pDBConn, TThPersDadosBrutos* pTh, std::vector<std::string> pTopic);

    bool handle(std::string_view pTopic, std::string_view pPayload) override;

private:
    TThPersDadosBrutos* fThPersDadosBrutos;  // not owned
    platform::regex fRXTopic;
};

}  // namespace dadosbrutos
