/*
 * Builds the C1 handler: topics ending in /C1, bare values queued to the c1 history, empty
 * payloads claimed silently.
 */
#include "handlers/uC1Handler.h"

#include <utility>

namespace dadosbrutos {

TC1Handler::TC1Handler(platform::pg_connection* pDBConn, TThPersDadosBrutos* pThread, std::vector<std::string> pTopic)
    : raw_value_handler(pDBConn, pThread, std::move(pTopic), "/C1$", raw_value_kind::c1, "Erro ao enfileirar C1: ") {}

}  // namespace dadosbrutos
