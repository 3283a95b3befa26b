#include "handlers/uMQTTReqHandler.h"

namespace dadosbrutos {

TMQTTReqHandler::TMQTTReqHandler(platform::pg_connection* pDBConn, std::vector<std::string> pMQTTTopic)
    : fDBConn(pDBConn), fTopic(std::move(pMQTTTopic)) {}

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

void TMQTTReqHandler::collectTopics(std::vector<std::string>& out) const {
    if (fNext) fNext->collectTopics(out);
    out.insert(out.end(), fTopic.begin(), fTopic.end());
}

bool TMQTTReqHandler::handleNext(std::string_view pTopic, std::string_view pPayload) {
    // The dispatcher holds the head for the whole call, and the head holds its successors, so no copy is needed.
    return fNext ? fNext->handle(pTopic, pPayload) : false;
}

platform::regex CompileTopicRegex(std::string_view pattern) { return platform::regex(pattern, platform::regex::not_empty); }

}  // namespace dadosbrutos
