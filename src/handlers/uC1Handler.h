#pragma once
// TC1Handler: C1 values for the c1 history.
// Claims its topics, takes the sensor id from the topic and hands the value to the persistence thread without
// waiting on the database. Runs on the thread that delivers messages; keeps no state between messages.

#include <string>
#include <string_view>
#include <vector>

#include "handlers/uMQTTReqHandler.h"

namespace dadosbrutos {

class TThPersDadosBrutos;

class TC1Handler : public TMQTTReqHandler {
public:
    TC1Handler(platform::pg_connection* fDBConn, TThPersDadosBrutos* pThread, std::vector<std::string> pTopic);

    bool handle(std::string_view pTopic, std::string_view pPayload) override;

private:
    TThPersDadosBrutos* fThread;  // not owned
    platform::regex fRXTopic;
};

}  // namespace dadosbrutos
