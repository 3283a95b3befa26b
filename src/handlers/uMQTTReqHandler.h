#pragma once
// The chain of responsibility that every received publish goes through. Handlers are shared: the package holds
// the head, each handler its successor, and whoever offers a message holds a reference for the whole call.

#include <exception>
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
    // Runs the work of a claimed message. Nothing escapes: an exception's message goes to report, which logs it.
    template <class Work, class Report>
    static void trap(Work&& work, Report&& report) noexcept;
    void collectTopics(std::vector<std::string>& out) const override;

    std::shared_ptr<IMQTTReqHandler> fNext;
    platform::pg_connection* fDBConn;  // not owned
    std::vector<std::string> fTopic;
};

// The sensor id of /IoT/<sensor>/KIND: field 2 of the topic split at "/", as a view into the topic. Throws
// std::runtime_error when the topic has no such field or it is empty.
std::string_view sensor_field(std::string_view pTopic);
// The payload as UTF-8 text (the same bytes); throws std::runtime_error when they are not well-formed UTF-8.
std::string_view decode_utf8(std::string_view pPayload);
// "<prefix><message>. Tópico <topic>; payload <text>": the error line of the enqueueing handlers.
std::string enqueue_error_line(std::string_view prefix, std::string_view message, std::string_view pTopic,
                               std::string_view text);

template <class Work, class Report>
void TMQTTReqHandler::trap(Work&& work, Report&& report) noexcept {
    try {
        work();
        return;
    } catch (const std::exception& e) {
        try {
            report(std::string_view(e.what()));
        } catch (...) {  // building the line ran out of memory: nothing more can be done
        }
    } catch (...) {
        try {
            report(std::string_view("erro desconhecido"));
        } catch (...) {
        }
    }
}

// Compiles a handler's topic expression: the one option that forbids an empty match, case-sensitive.
platform::regex CompileTopicRegex(std::string_view pattern);

}  // namespace dadosbrutos
