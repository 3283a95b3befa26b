#pragma once
// TD1Handler: D1 values of sensors whose raw-data persistence is on; the thread applies the switch.
// The shared work, from the topic match to the error line, is raw_value_handler's.

#include <string>
#include <vector>

#include "handlers/raw_value_handler.h"

namespace dadosbrutos {

class TD1Handler : public raw_value_handler {
public:
    TD1Handler(platform::pg_connection* pDBConn, TThPersDadosBrutos* pThread, std::vector<std::string> pTopic);
};

}  // namespace dadosbrutos
