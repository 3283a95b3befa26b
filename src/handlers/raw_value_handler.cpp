/*
 * Implements the handling shared by the six raw-data handlers. A topic the pattern misses goes to
 * the next handler, and an empty payload of the c1, d1 and horimetro kinds is counted and claimed.
 * Anything else is decoded and handed to the one enqueue operation of the persistence thread that
 * kind_ selects. Errors thrown inside the trap are counted as invalid payloads and logged under
 * the prefix the derived class gave.
 */
#include "handlers/raw_value_handler.h"

#include <stdexcept>

#include "common/uRegisterLog.h"
#include "domain/collector_metrics.h"
#include "persistence/uThPersDadosBrutos.h"

namespace dadosbrutos {

namespace {

// Only these three drop an empty payload before decoding; h1 turns it into "-1", and the tag|value
// kinds refuse it in enqueue.
bool claims_empty_silently(raw_value_kind kind) {
    return kind == raw_value_kind::c1 || kind == raw_value_kind::d1 || kind == raw_value_kind::horimetro;
}

// The history of a bare-value kind.
TTipoDadosBrutos tipo_of(raw_value_kind kind) {
    // c1 and the tag|value kinds fall through to c1; only c1 uses that result, since the tag|value
    // kinds return before tipo_of is called.
    switch (kind) {
        case raw_value_kind::h1: return TTipoDadosBrutos::h1;
        case raw_value_kind::d1: return TTipoDadosBrutos::d1;
        case raw_value_kind::horimetro: return TTipoDadosBrutos::horimetro;
        case raw_value_kind::c1:
        case raw_value_kind::dados:  // the tag|value kinds have no history of their own here
        case raw_value_kind::dadosPlus: break;
    }
    return TTipoDadosBrutos::c1;
}

}  // namespace

raw_value_handler::raw_value_handler(platform::pg_connection* pDBConn, TThPersDadosBrutos* pThread,
                                     std::vector<std::string> pTopic, std::string_view pattern, raw_value_kind kind,
                                     std::string_view errorPrefix)
    : TMQTTReqHandler(pDBConn, std::move(pTopic)),
      fThPersDadosBrutos(pThread),
      fRXTopic(CompileTopicRegex(pattern)),
      kind_(kind),
      error_prefix_(errorPrefix) {}

bool raw_value_handler::handle(std::string_view pTopic, std::string_view pPayload) {
    if (!fRXTopic.search(pTopic)) return handleNext(pTopic, pPayload);
    if (pPayload.empty() && claims_empty_silently(kind_)) {
        collector().refused(discard_reason::vazio);
        return true;
    }
    std::string_view text;  // the payload as far as it was decoded, for the error line
    trap(
        [&] {
            const std::string_view sensor = sensor_field(pTopic);
            // Assigned before enqueue, so the error line shows the decoded text even if enqueue
            // throws; if decoding throws, text stays empty.
            text = decode_utf8(pPayload);
            enqueue(sensor, text);
        },
        [&](std::string_view message) {
            collector().refused(discard_reason::payload_invalido);
            TRegisterLog::Log(PackageLogLabel, enqueue_error_line(error_prefix_, message, pTopic, text), false);
        });
    return true;
}

void raw_value_handler::enqueue(std::string_view sensor, std::string_view text) const {
    if (kind_ == raw_value_kind::dados || kind_ == raw_value_kind::dadosPlus) {
        // tag|value; further parts are ignored, and without a "|" there is nothing to queue.
        const std::size_t bar = text.find('|');
        // Example: "T1|25|x" gives tag "T1" and value "25", and "T1|25" gives value "25" because
        // the second find returns npos. "25" alone is refused as invalid, and "" as empty.
        if (bar == std::string_view::npos)
            return collector().refused(text.empty() ? discard_reason::vazio : discard_reason::payload_invalido);
        const std::string_view tag = text.substr(0, bar);
        const std::string_view rest = text.substr(bar + 1);
        const std::string_view value = rest.substr(0, rest.find('|'));
        // Checked after parsing, so a payload without a bar is refused even when there is no
        // thread.
        if (!fThPersDadosBrutos) throw std::logic_error("thread de persistência ausente");
        if (kind_ == raw_value_kind::dados)
            fThPersDadosBrutos->dadosEnqueue(sensor, tag, value);
        else
            fThPersDadosBrutos->dadosPlusEnqueue(sensor, tag, value);
        return;
    }
    if (!fThPersDadosBrutos) throw std::logic_error("thread de persistência ausente");
    // Only h1 can reach here with an empty payload; c1, d1 and horimetro were claimed in handle.
    if (kind_ == raw_value_kind::h1 && text.empty()) text = "-1";
    fThPersDadosBrutos->CDH1_HorimetroEnqueue(sensor, text, tipo_of(kind_));
}

}  // namespace dadosbrutos
