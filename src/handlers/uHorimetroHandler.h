#pragma once
// THorimetroHandler: HORIMETRO (hour-meter) values for the horimetro history.
// The shared work, from the topic match to the error line, is raw_value_handler's.

#include <string>
#include <vector>

#include "handlers/raw_value_handler.h"

namespace dadosbrutos {

class THorimetroHandler : public raw_value_handler {
public:
    THorimetroHandler(platform::pg_connection* pDBConn, TThPersDadosBrutos* pThread, std::vector<std::string> pTopic);
};

}  // namespace dadosbrutos
