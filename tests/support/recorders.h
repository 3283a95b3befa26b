#pragma once
// Recorders for what nothing real can stand for in a test: the log's mirror, and the subscribe calls that a
// unit makes on its MQTT session.

#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/uRegisterLog.h"
#include "platform/mqtt_session.h"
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

    // Waits until a line contains the text.
    bool wait_for(std::string_view text, std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
        return testing::wait_for([&] { return !containing(text).empty(); }, bound);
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

}  // namespace dadosbrutos::testing
