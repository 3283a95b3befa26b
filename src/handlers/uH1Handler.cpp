/*
 * Builds the H1 handler on the shared topic prefix plus H1: bare values go to the h1 history, and
 * an empty payload is queued as "-1".
 */
#include "handlers/uH1Handler.h"

#include <utility>

namespace dadosbrutos {

TH1Handler::TH1Handler(platform::pg_connection* pDBConn, TThPersDadosBrutos* pThread, std::vector<std::string> pTopic)
    : raw_value_handler(pDBConn, pThread, std::move(pTopic), std::string(TopicPrefixRegex) + "H1$", raw_value_kind::h1,
                        "Erro ao enfileirar H1: ") {}

}  // namespace dadosbrutos
