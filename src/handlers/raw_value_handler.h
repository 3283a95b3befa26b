#pragma once
// The shape that the six raw-data handlers share: match the topic expression, else hand the message on; take the
// sensor id from the topic, decode the payload and call one enqueue operation of the persistence thread, trapping
// and logging whatever fails. A derived class only names its expression, its kind and its error line. Runs on the
// thread that delivers messages; keeps no state between messages and allocates nothing for a queued value.

#include <string>
#include <string_view>
#include <vector>

#include "handlers/uMQTTReqHandler.h"

namespace dadosbrutos {

class TThPersDadosBrutos;

// Which enqueue operation a raw-data handler calls, and how it treats an empty payload:
// - dados, dadosPlus: tag|value to dadosEnqueue / dadosPlusEnqueue; an empty payload has no "|" and queues nothing.
// - h1: the bare value to CDH1_HorimetroEnqueue; an empty payload stands for "-1".
// - c1, d1, horimetro: the bare value to CDH1_HorimetroEnqueue; an empty payload is claimed and nothing else.
enum class raw_value_kind { dados, dadosPlus, h1, c1, d1, horimetro };

class raw_value_handler : public TMQTTReqHandler {
public:
    bool handle(std::string_view pTopic, std::string_view pPayload) final;

protected:
    // errorPrefix starts the error line ("Erro ao enfileirar C1: "); it must outlive the handler (a literal).
    raw_value_handler(platform::pg_connection* pDBConn, TThPersDadosBrutos* pThread, std::vector<std::string> pTopic,
                      std::string_view pattern, raw_value_kind kind, std::string_view errorPrefix);

private:
    void enqueue(std::string_view sensor, std::string_view text) const;

    TThPersDadosBrutos* fThPersDadosBrutos;  // not owned
    platform::regex fRXTopic;
    raw_value_kind kind_;
    std::string_view error_prefix_;
};

}  // namespace dadosbrutos
