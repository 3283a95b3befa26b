/*
 * Builds the DADOSPLUS handler: topics ending in /DADOSPLUS, with payloads split as tag|value and
 * queued through dadosPlusEnqueue; a payload without "|" is refused.
 */
#include "handlers/uDadosPlusHandler.h"

#include <utility>

namespace dadosbrutos {

TDadosPlusHandler::TDadosPlusHandler(platform::pg_connection* pDBConn, TThPersDadosBrutos* pTh,
                                     std::vector<std::string> pTopic)
    : raw_value_handler(pDBConn, pTh, std::move(pTopic), "/DADOSPLUS$", raw_value_kind::dadosPlus,
                        "Erro ao enfileirar Dados Plus: ") {}

}  // namespace dadosbrutos
