#include "handlers/uDadosPlusHandler.h"

#include <stdexcept>

#include "common/uRegisterLog.h"
#include "persistence/uThPersDadosBrutos.h"

namespace dadosbrutos {

TDadosPlusHandler::TDadosPlusHandler(platform::pg_connection* pDBConn, TThPersDadosBrutos* pTh,
                                     std::vector<std::string> pTopic)
    : TMQTTReqHandler(pDBConn, std::move(pTopic)),
      fThPersDadosBrutos(pTh),
      fRXTopic(CompileTopicRegex("/DADOSPLUS$")) {}

bool TDadosPlusHandler::handle(std::string_view pTopic, std::string_view pPayload) {
    if (!fRXTopic.search(pTopic)) return handleNext(pTopic, pPayload);
    std::string_view text;  // the payload as far as it was decoded, for the error line
    trap(
        [&] {
            const std::string_view sensor = sensor_field(pTopic);
            text = decode_utf8(pPayload);
            // tag|value; further parts are ignored, and without a "|" there is nothing to queue.
            const std::size_t bar = text.find('|');
            if (bar == std::string_view::npos) return;
            const std::string_view tag = text.substr(0, bar);
            const std::string_view rest = text.substr(bar + 1);
            const std::string_view value = rest.substr(0, rest.find('|'));
            if (!fThPersDadosBrutos) throw std::logic_error("thread de persistência ausente");
            fThPersDadosBrutos->dadosPlusEnqueue(sensor, tag, value);
        },
        [&](std::string_view message) {
            TRegisterLog::Log(HandlerLogLabel,
                              enqueue_error_line("Erro ao enfileirar Dados Plus: ", message, pTopic, text), false);
        });
    return true;
}

}  // namespace dadosbrutos
