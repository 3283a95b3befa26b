/*
 * Builds the DADOS handler: topics ending in /DADOS, with payloads split as tag|value and queued
 * through dadosEnqueue; a payload without "|" is refused.
 */
#include "handlers/uDadosBrutosHandler.h"

#include <utility>

namespace dadosbrutos {

TDadosBrutosHandler::TDadosBrutosHandler(platform::pg_connection* pDBConn, TThPersDadosBrutos* pTh,
                                         std::vector<std::string> pTopic)
    : raw_value_handler(pDBConn, pTh, std::move(pTopic), "/DADOS$", raw_value_kind::dados,
                        "Erro ao enfileirar dados: ") {}

}  // namespace dadosbrutos
