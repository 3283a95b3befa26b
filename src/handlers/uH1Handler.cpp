#include "handlers/uH1Handler.h"

#include <stdexcept>

#include "common/uRegisterLog.h"
#include "persistence/uThPersDadosBrutos.h"

namespace dadosbrutos {

TH1Handler::TH1Handler(platform::pg_connection* pDBConn, TThPersDadosBrutos* pThread, std::vector<std::string> pTopic)
    : TMQTTReqHandler(pDBConn, std::move(pTopic)),
      fThPersDadosBrutos(pThread),
      fRXTopic(CompileTopicRegex(std::string(TopicPrefixRegex) + "H1$")) {}

bool TH1Handler::handle(std::string_view pTopic, std::string_view pPayload) {
    if (!fRXTopic.search(pTopic)) return handleNext(pTopic, pPayload);
    std::string_view text;  // the payload as far as it was decoded, for the error line
    trap(
        [&] {
            const std::string_view sensor = sensor_field(pTopic);
            text = decode_utf8(pPayload);
            if (!fThPersDadosBrutos) throw std::logic_error("thread de persistência ausente");
            fThPersDadosBrutos->CDH1_HorimetroEnqueue(sensor, text.empty() ? std::string_view("-1") : text,
                                                      TTipoDadosBrutos::h1);
        },
        [&](std::string_view message) {
            TRegisterLog::Log(HandlerLogLabel, enqueue_error_line("Erro ao enfileirar H1: ", message, pTopic, text),
                              false);
        });
    return true;
}

}  // namespace dadosbrutos
