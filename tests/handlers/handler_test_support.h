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
#include "support/servers.h"

namespace dadosbrutos::testing {

// Records SUBSCRIBE and UNSUBSCRIBE requests; nothing real can stand for the thread's own client here without
// also testing the broker.
class recording_session : public platform::mqtt_session {
public:
    struct call {
        bool subscribe;
        std::vector<std::string> topics;
        bool operator==(const call&) const = default;
    };

    void subscribe(std::span<const std::string> topics) override { record(true, topics); }
    void unsubscribe(std::span<const std::string> topics) override { record(false, topics); }
    void publish(std::string_view, std::string_view, int, bool) override {}
    bool is_connected() const override { return true; }

    std::vector<call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    void record(bool sub, std::span<const std::string> topics) {
        std::lock_guard lock(mutex_);
        calls_.push_back({sub, std::vector<std::string>(topics.begin(), topics.end())});
    }
    mutable std::mutex mutex_;
    std::vector<call> calls_;
};

inline recording_session::call subscribed(const std::string& sensor) {
    return {true, {"/IoT/" + sensor + "/DADOS", "/IoT/" + sensor + "/D1"}};
}
inline recording_session::call unsubscribed(const std::string& sensor) {
    return {false, {"/IoT/" + sensor + "/DADOS", "/IoT/" + sensor + "/D1"}};
}

// The log's mirror: every line, as "time  [label] message".
class recording_log : public log_mirror {
public:
    void append_line(std::string_view line, TColor, bool) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Lines that contain the text.
    std::vector<std::string> containing(std::string_view text) const {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

    // Mirrors the process's log into a new recorder (no files).
    static std::shared_ptr<recording_log> install() {
        auto log = std::make_shared<recording_log>();
        TRegisterLog::SetProperties(log, {}, "DadosBrutos", 0);
        return log;
    }
    static void uninstall() { TRegisterLog::SetProperties(nullptr, {}, "DadosBrutos", 0); }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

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
