/*
 * Implements the shared links of the handler chain and the helpers its handlers use. A handler
 * that does not claim a message calls handleNext, which offers it to the successor, or returns
 * false when there is none, so the message ends unclaimed. setNext wires the chain and
 * collectTopics gathers every handler's filters by recursion from the tail back. The free
 * functions take the sensor id out of a topic, check that a payload is UTF-8, build the enqueueing
 * handlers' error line and compile a topic expression.
 */
#include "handlers/uMQTTReqHandler.h"

#include <stdexcept>

#include "platform/utf8.h"

namespace dadosbrutos {

TMQTTReqHandler::TMQTTReqHandler(platform::pg_connection* pDBConn, std::vector<std::string> pMQTTTopic)
    : fDBConn(pDBConn), fTopic(std::move(pMQTTTopic)) {}

// Returning the successor lets the chain be built in one expression: head->setNext(a)->setNext(b)
// makes a follow head and b follow a.
std::shared_ptr<IMQTTReqHandler> TMQTTReqHandler::setNext(std::shared_ptr<IMQTTReqHandler> pNextHandler) {
    fNext = std::move(pNextHandler);
    if (fNext) return fNext;
    return shared_from_this();
}

std::vector<std::string> TMQTTReqHandler::getTopicsArray() const {
    std::vector<std::string> out;
    collectTopics(out);
    return out;
}

// The successor's filters go in before this handler's: for a chain A then B, the list holds B's
// filters, then A's.
void TMQTTReqHandler::collectTopics(std::vector<std::string>& out) const {
    if (fNext) fNext->collectTopics(out);
    out.insert(out.end(), fTopic.begin(), fTopic.end());
}

bool TMQTTReqHandler::handleNext(std::string_view pTopic, std::string_view pPayload) {
    // The dispatcher holds the head for the whole call, and the head holds its successors, so no copy is needed.
    return fNext ? fNext->handle(pTopic, pPayload) : false;
}

// Example: "/IoT/S123/H1" finds "/" at 0 (begin 1) and at 4 (begin 5), so the id is "S123". With
// no "/" after the id, find gives npos and substr stops at the end, so "/IoT/S123" also gives
// "S123".
std::string_view sensor_field(std::string_view pTopic) {
    // Fields: "" (before the leading "/"), "IoT", the sensor id, the kind.
    std::size_t begin = 0;
    for (int field = 0; field < 2; ++field) {
        const std::size_t bar = pTopic.find('/', begin);
        // Fewer than two "/" means the topic has no id field at all.
        if (bar == std::string_view::npos) throw std::runtime_error("tópico sem identificador de sensor");
        begin = bar + 1;
    }
    const std::string_view id = pTopic.substr(begin, pTopic.find('/', begin) - begin);
    if (id.empty()) throw std::runtime_error("tópico sem identificador de sensor");
    return id;
}

// No conversion is made: the same view comes back, so it lives only as long as the payload.
std::string_view decode_utf8(std::string_view pPayload) {
    if (!platform::is_valid_utf8(pPayload))
        throw std::runtime_error("No mapping for the Unicode character exists in the target multi-byte code page");
    return pPayload;
}

std::string enqueue_error_line(std::string_view prefix, std::string_view message, std::string_view pTopic,
                               std::string_view text) {
    std::string line;
    line.append(prefix).append(message).append(". Tópico ");
    // Topic and payload go through append_outside_text rather than a plain append, since both come
    // from outside the process.
    platform::append_outside_text(line, pTopic);
    line.append("; payload ");
    platform::append_outside_text(line, text);
    return line;
}

// Every topic expression goes through here, so all handlers share one set of options.
platform::regex CompileTopicRegex(std::string_view pattern) { return platform::regex(pattern, platform::regex::not_empty); }

}  // namespace dadosbrutos
