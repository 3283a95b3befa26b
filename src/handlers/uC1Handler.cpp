#include "handlers/uC1Handler.h"

#include <stdexcept>

#include "common/uRegisterLog.h"
#include "persistence/uThPersDadosBrutos.h"

namespace dadosbrutos {

TC1Handler::TC1Handler(platform::pg_connection* fDBConn, TThPersDadosBrutos* pThread, std::vector<std::string> pTopic)
    : TMQTTReqHandler(fDBConn, std::move(pTopic)), fThread(pThread), fRXTopic(CompileTopicRegex("/C1$")) {}

bool TC1Handler::handle(std::string_view pTopic, std::string_view pPayload) {
    if (!fRXTopic.search(pTopic)) return handleNext(pTopic, pPayload);
    if (pPayload.empty()) return true;
    std::string_view text;  // the payload as far as it was decoded, for the error line
    trap(
        [&] {
            const std::string_view sensor = sensor_field(pTopic);
            text = decode_utf8(pPayload);
            if (!fThread) throw std::logic_error("thread de persistência ausente");
            fThread->CDH1_HorimetroEnqueue(sensor, text, TTipoDadosBrutos::c1);
        },
        [&](std::string_view message) {
            TRegisterLog::Log(HandlerLogLabel, enqueue_error_line("Erro ao enfileirar C1: ", message, pTopic, text),
                              false);
        });
    return true;
}

}  // namespace dadosbrutos
