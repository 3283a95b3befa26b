#pragma once
// What the handler tests share: a session that records the persistence thread's subscriptions, a log mirror
// that records lines, a pass-through link that records what reaches it, and the thread's database parameters.

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/uRegisterLog.h"
#include "handlers/uMQTTReqHandler.h"
#include "platform/mqtt_session.h"
#include "platform/pg_connection.h"
#include "support/recorders.h"
#include "support/servers.h"

namespace dadosbrutos::testing {

// A link that records what reaches it and passes it on.
class passing_link : public TMQTTReqHandler {
public:
    explicit passing_link(std::string name = {}) : TMQTTReqHandler(nullptr, {}), name_(std::move(name)) {}
    bool handle(std::string_view pTopic, std::string_view pPayload) override {
        seen_.emplace_back(pTopic, pPayload);
        return handleNext(pTopic, pPayload);
    }
    const std::string& name() const { return name_; }
    const std::vector<std::pair<std::string, std::string>>& seen() const { return seen_; }
    void clear() { seen_.clear(); }

private:
    std::string name_;
    std::vector<std::pair<std::string, std::string>> seen_;
};

inline platform::pg_params params_of(const pg_server& pg) {
    platform::pg_params p;
    p.host = pg.host();
    p.port = pg.port();
    p.user = pg_server::user;
    p.password = pg_server::password;
    p.database = pg_server::database;
    return p;
}

// Parameters of a server that is not there: the thread keeps what it is handed.
inline platform::pg_params unreachable_params() {
    platform::pg_params p;
    p.host = "127.0.0.1";
    p.port = free_tcp_port();
    p.user = "ninguem";
    p.password = "x";
    p.database = "nenhum";
    p.connect_timeout_s = 1;
    return p;
}

}  // namespace dadosbrutos::testing
