/*
 * Builds the hour-meter handler by giving raw_value_handler the HORIMETRO topic suffix, its value
 * kind and its error prefix.
 */
#include "handlers/uHorimetroHandler.h"

#include <utility>

namespace dadosbrutos {

THorimetroHandler::THorimetroHandler(platform::pg_connection* pDBConn, TThPersDadosBrutos* pThread,
                                     std::vector<std::string> pTopic)
    : raw_value_handler(pDBConn, pThread, std::move(pTopic), "/HORIMETRO$", raw_value_kind::horimetro,
                        "Erro ao enfileirar Horímetro: ") {}

}  // namespace dadosbrutos
