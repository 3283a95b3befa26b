#pragma once
// The chain of responsibility that every received publish goes through. Handlers are shared: the package holds
// the head, each handler its successor, and whoever offers a message holds a reference for the whole call.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regex.h"

namespace dadosbrutos {

namespace platform {
class pg_connection;
}

// "^/IoT/([\w\d]{4,25})/": group 1 is the sensor id.
inline constexpr std::string_view TopicPrefixRegex = "^/IoT/([\\w\\d]{4,25})/";

class IMQTTReqHandler {
public:
    virtual ~IMQTTReqHandler() = default;
    // True when the message was for a handler from this one on, whatever became of it.
    virtual bool handle(std::string_view pTopic, std::string_view pPayload) = 0;
    // Makes pNextHandler the successor and returns it; returns this handler when pNextHandler is null.
    virtual std::shared_ptr<IMQTTReqHandler> setNext(std::shared_ptr<IMQTTReqHandler> pNextHandler) = 0;
    // The topic filters of this handler and of its successors, the last handler's first.
    virtual std::vector<std::string> getTopicsArray() const = 0;

protected:
    friend class TMQTTReqHandler;
    virtual void collectTopics(std::vector<std::string>& out) const = 0;
};

class TMQTTReqHandler : public IMQTTReqHandler, public std::enable_shared_from_this<TMQTTReqHandler> {
public:
    TMQTTReqHandler(platform::pg_connection* pDBConn, std::vector<std::string> pMQTTTopic);

    std::shared_ptr<IMQTTReqHandler> setNext(std::shared_ptr<IMQTTReqHandler> pNextHandler) override;
    std::vector<std::string> getTopicsArray() const override;

protected:
    bool handleNext(std::string_view pTopic, std::string_view pPayload);
    void collectTopics(std::vector<std::string>& out) const override;

    std::shared_ptr<IMQTTReqHandler> fNext;
    platform::pg_connection* fDBConn;  // not owned
    std::vector<std::string> fTopic;
};

// Compiles a handler's topic expression: the one option that forbids an empty match, case-sensitive.
platform::regex CompileTopicRegex(std::string_view pattern);

}  // namespace dadosbrutos
