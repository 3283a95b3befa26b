#pragma once
// TDadosPlusHandler: DADOSPLUS values (tag|value) for the last-values table.
// The shared work, from the topic match to the error line, is raw_value_handler's.

#include <string>
#include <vector>

#include "handlers/raw_value_handler.h"

namespace dadosbrutos {

class TDadosPlusHandler : public raw_value_handler {
public:
    TDadosPlusHandler(platform::pg_connection* pDBConn, TThPersDadosBrutos* pTh, std::vector<std::string> pTopic);
};

}  // namespace dadosbrutos
