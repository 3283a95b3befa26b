#pragma once
// TDadosBrutosHandler: DADOS values (tag|value) of sensors whose raw-data persistence is on; the thread applies the
// switch.
// The shared work, from the topic match to the error line, is raw_value_handler's.

#include <string>
#include <vector>

#include "handlers/raw_value_handler.h"

namespace dadosbrutos {

class TDadosBrutosHandler : public raw_value_handler {
public:
    TDadosBrutosHandler(platform::pg_connection* pDBConn, TThPersDadosBrutos* pTh, std::vector<std::string> pTopic);
};

}  // namespace dadosbrutos
