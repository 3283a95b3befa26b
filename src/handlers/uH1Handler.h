#pragma once
// TH1Handler: H1 values (the running state) for the h1 history; an empty payload stands for "-1".
// The shared work, from the topic match to the error line, is raw_value_handler's.

#include <string>
#include <vector>

#include "handlers/raw_value_handler.h"

namespace dadosbrutos {

class TH1Handler : public raw_value_handler {
public:
    TH1Handler(platform::pg_connection* pDBConn, TThPersDadosBrutos* pThread, std::vector<std::string> pTopic);
};

}  // namespace dadosbrutos
