#pragma once
// TH1Handler: H1 values (the running state) for the h1 history; an empty payload stands for "-1".
// Claims its topics, takes the sensor id from the topic and hands the value to the persistence thread without
// waiting on the database. Runs on the thread that delivers messages; keeps no state between messages.

#include <string>
#include <string_view>
#include <vector>

#include "handlers/uMQTTReqHandler.h"

namespace dadosbrutos {

class TThPersDadosBrutos;

class TH1Handler : public TMQTTReqHandler {
public:
    TH1Handler(platform::pg_connection* pDBConn, TThPersDadosBrutos* pThread, std::vector<std::string> pTopic);

    bool handle(std::string_view pTopic, std::string_view pPayload) override;

private:
    TThPersDadosBrutos* fThPersDadosBrutos;  // not owned
    platform::regex fRXTopic;
};

}  // namespace dadosbrutos
