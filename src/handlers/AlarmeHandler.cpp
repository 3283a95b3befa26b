/*
 * Handles ALARME and MENSAGEM messages. It trims the decoded payload, drops empty texts and the
 * ignorable states, and queues the rest on the persistence thread with the groups captured from
 * the topic. Failures are caught by trap, counted as invalid payloads and logged with the topic
 * and whatever text was decoded.
 */
#include "handlers/AlarmeHandler.h"

#include <stdexcept>

#include "common/uRegisterLog.h"
#include "domain/collector_metrics.h"
#include "persistence/uThPersDadosBrutos.h"
#include "platform/utf8.h"

namespace dadosbrutos {

std::string_view TrimAlarme(std::string_view pTexto) noexcept {
    std::size_t begin = 0;
    std::size_t end = pTexto.size();
    while (begin < end && static_cast<unsigned char>(pTexto[begin]) <= 32) ++begin;
    while (end > begin && static_cast<unsigned char>(pTexto[end - 1]) <= 32) --end;
    // Example: " \tAlta\r\n" gives "Alta"; a payload of only spaces gives an empty view.
    return pTexto.substr(begin, end - begin);
}

TAlarmeHandler::TAlarmeHandler(platform::pg_connection* dbConn, TThPersDadosBrutos* pThread,
                               std::vector<std::string> mqttTopics)
    : TMQTTReqHandler(dbConn, std::move(mqttTopics)),
      fThread(pThread),
      regexpTopic(CompileTopicRegex(std::string(TopicPrefixRegex) + "(ALARME|MENSAGEM)$")),
      regexpIgnorar("^(normal|unavailable|-1)$", platform::regex::not_empty | platform::regex::caseless) {}

bool TAlarmeHandler::handle(std::string_view pTopic, std::string_view pPayload) {
    platform::regex::match m;
    if (!regexpTopic.search(pTopic, m)) return handleNext(pTopic, pPayload);
    std::string_view text;  // the trimmed text, once there is one
    trap(
        [&] {
            const std::string_view trimmed = TrimAlarme(decode_utf8(pPayload));
            // Set before the checks, so the error line shows the trimmed text even when the
            // enqueue throws.
            text = trimmed;
            // Returning the refusal call ends the lambda; the message is still claimed because
            // handle returns true below.
            if (trimmed.empty()) return collector().refused(discard_reason::vazio);
            if (regexpIgnorar.search(trimmed)) return collector().refused(discard_reason::ignorado);
            if (!fThread) throw std::logic_error("thread de persistência ausente");
            fThread->alarmeEnqueue(m[1], trimmed, m[2]);
        },
        [&](std::string_view message) {
            collector().refused(discard_reason::payload_invalido);
            std::string line = "Erro ao persistir alarme/mensagem: ";
            line.append(message).append(". Tópico: ");
            platform::append_outside_text(line, pTopic);
            line.append("; payload: ");
            platform::append_outside_text(line, text);
            TRegisterLog::Log(PackageLogLabel, line, false);
        });
    // A matched topic is claimed whatever happened, so later handlers never see it.
    return true;
}

}  // namespace dadosbrutos
