#include "handlers/uPersDadosBrutosHandler.h"

#include <stdexcept>

#include "common/uRegisterLog.h"
#include "persistence/uThPersDadosBrutos.h"
#include "platform/utf8.h"

namespace dadosbrutos {

namespace {

constexpr std::string_view PayloadRegex =
    "^(?:(1)(?:\\|(0|\\d{4}-(?:\\d{2}-?){2}T(?:\\d{2}:?){3}\\.\\d{3}Z))?|(0))$";

[[noreturn]] void invalid_stamp(std::string_view text) {
    throw std::invalid_argument("Data/hora inválida: " + std::string(text));
}

// Digits at text[pos, pos + n) as a number; the expression has already checked that they are digits.
int digits(std::string_view text, std::size_t pos, std::size_t n) {
    if (pos + n > text.size()) invalid_stamp(text);
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (text[i] < '0' || text[i] > '9') invalid_stamp(text);
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

void expect(std::string_view text, std::size_t pos, char c) {
    if (pos >= text.size() || text[pos] != c) invalid_stamp(text);
}

}  // namespace

std::chrono::system_clock::time_point LerDataHoraISO8601UTC(std::string_view pTexto) {
    using namespace std::chrono;
    // ISO 8601 does not mix its basic and extended forms: the date always has its "-" here, so the time must have
    // its ":" too; a stray separator before "T" or "." is not a form the standard knows.
    const std::string_view t = pTexto;
    if (t.size() != 24) invalid_stamp(t);
    const int y = digits(t, 0, 4);
    expect(t, 4, '-');
    const int mo = digits(t, 5, 2);
    expect(t, 7, '-');
    const int d = digits(t, 8, 2);
    expect(t, 10, 'T');
    const int h = digits(t, 11, 2);
    expect(t, 13, ':');
    const int mi = digits(t, 14, 2);
    expect(t, 16, ':');
    const int s = digits(t, 17, 2);
    expect(t, 19, '.');
    const int ms = digits(t, 20, 3);
    expect(t, 23, 'Z');
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!date.ok() || h > 23 || mi > 59 || s > 59) invalid_stamp(t);
    // The clock counts nanoseconds in 64 bits, years 1677 to 2262: an end outside them (a sender's "9999" for good)
    // is held as the clock's last or first instant, which keeps it on its side of every reading.
    const sys_seconds whole = sys_days{date} + hours{h} + minutes{mi} + seconds{s};
    constexpr auto first = time_point_cast<seconds>(system_clock::time_point::min()) + seconds{1};
    constexpr auto last = time_point_cast<seconds>(system_clock::time_point::max()) - seconds{1};
    if (whole < first) return system_clock::time_point::min();
    if (whole > last) return system_clock::time_point::max();
    const system_clock::time_point instant = whole + milliseconds{ms};
    // The zero instant means "no end" to the thread; a stamp that lands on it is simply long past.
    return instant == system_clock::time_point{} ? instant - milliseconds{1} : instant;
}

TPersDadosBrutosHandler::TPersDadosBrutosHandler(platform::pg_connection* pDBConnection, TThPersDadosBrutos* pThread,
                                                 std::vector<std::string> pTopic)
    : TMQTTReqHandler(pDBConnection, std::move(pTopic)),
      fThread(pThread),
      fRXTopic(CompileTopicRegex(std::string(TopicPrefixRegex) + "PERSISTIRDADOSBRUTOS")),
      fRXPayload(PayloadRegex, platform::regex::not_empty | platform::regex::multiline) {}

bool TPersDadosBrutosHandler::handle(std::string_view pTopic, std::string_view pPayload) {
    // combinarTopico
    platform::regex::match topicMatch;
    if (!fRXTopic.search(pTopic, topicMatch)) return handleNext(pTopic, pPayload);
    const std::string_view sensor = topicMatch[1];

    // combinarPayload. Bytes that are not UTF-8 are an invalid payload like any other; the line shows them
    // replaced so that the log stays text.
    platform::regex::match payloadMatch;
    bool valid = false;
    trap([&] { valid = platform::is_valid_utf8(pPayload) && fRXPayload.search(pPayload, payloadMatch); },
         [](std::string_view) {});
    if (!valid) {
        trap(
            [&] {
                std::string line = "[PERSISTIRDADOSBRUTOS] Payload inválido: ";
                platform::append_outside_text(line, pPayload);
                TRegisterLog::Log("TCNCDadosBrutos", line, false);
            },
            [](std::string_view) {});
        return true;
    }
    const std::string_view text = pPayload;

    trap(
        [&] {
            if (!fThread) throw std::logic_error("thread de persistência ausente");
            if (payloadMatch[1] == "1") {
                // lerFimPersistencia: no "|" part, or "|0", means no end.
                TThPersDadosBrutos::time_point fim = TThPersDadosBrutos::no_end;
                if (payloadMatch.set(2) && payloadMatch[2] != "0") fim = LerDataHoraISO8601UTC(payloadMatch[2]);
                fThread->habilitarPersDadosPara(sensor, fim);
            } else {
                fThread->desabilitarPersDadosPara(sensor);
            }
        },
        [&](std::string_view message) {
            TRegisterLog::Log(PackageLogLabel,
                              enqueue_error_line("[PERSISTIRDADOSBRUTOS] Erro ao alterar a persistência de dados "
                                                 "brutos: ", message, pTopic, text),
                              false);
        });
    return true;
}

}  // namespace dadosbrutos
