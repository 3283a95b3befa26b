#pragma once
// TC1Handler: C1 values for the c1 history.
// The shared work, from the topic match to the error line, is raw_value_handler's.

#include <string>
#include <vector>

#include "handlers/raw_value_handler.h"

namespace dadosbrutos {

class TC1Handler : public raw_value_handler {
public:
    TC1Handler(platform::pg_connection* pDBConn, TThPersDadosBrutos* pThread, std::vector<std::string> pTopic);
};

}  // namespace dadosbrutos
