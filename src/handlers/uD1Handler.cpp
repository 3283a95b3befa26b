/*
 * Builds the D1 handler: topics ending in /D1, bare values queued to the d1 history, empty
 * payloads claimed silently.
 */
#include "handlers/uD1Handler.h"

#include <utility>

namespace dadosbrutos {

TD1Handler::TD1Handler(platform::pg_connection* pDBConn, TThPersDadosBrutos* pThread, std::vector<std::string> pTopic)
    : raw_value_handler(pDBConn, pThread, std::move(pTopic), "/D1$", raw_value_kind::d1, "Erro ao enfileirar D1: ") {}

}  // namespace dadosbrutos
