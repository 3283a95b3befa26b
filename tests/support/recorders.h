#pragma once
// Recorders for what nothing real can stand for in a test: the log's mirror, and the calls that a unit makes on
// its MQTT session.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/uRegisterLog.h"
#include "platform/mqtt_error.h"
#include "platform/mqtt_session.h"
#include "support/servers.h"

namespace dadosbrutos::testing {

// Records SUBSCRIBE, UNSUBSCRIBE and PUBLISH requests; nothing real can stand for the thread's own client here
// without also testing the broker. Connected unless the test says otherwise; publishes and subscriptions can be
// made to fail.
class recording_session : public platform::mqtt_session {
public:
    struct call {
        bool subscribe;
        std::vector<std::string> topics;
        bool operator==(const call&) const = default;
    };
    struct message {
        std::string topic;
        std::string payload;
        int qos;
        bool retain;
        bool operator==(const message&) const = default;
    };

    void subscribe(std::span<const std::string> topics) override { record(true, topics); }
    void unsubscribe(std::span<const std::string> topics) override { record(false, topics); }
    void publish(std::string_view topic, std::string_view payload, int qos, bool retain) override {
        std::lock_guard lock(mutex_);
        if (fail_after_ == 0) throw platform::mqtt_error("sem conexão");
        if (fail_after_ > 0) --fail_after_;
        published_.push_back({std::string(topic), std::string(payload), qos, retain});
    }
    bool is_connected() const override { return connected_; }

    void set_connected(bool connected) { connected_ = connected; }
    // While set, SUBSCRIBE and UNSUBSCRIBE requests are recorded and then throw platform::mqtt_error.
    void fail_subscriptions(bool fail) { fail_subscriptions_ = fail; }
    // Publishes that succeed before every later one throws platform::mqtt_error; -1 (the start): none fails.
    void fail_publishes_after(int n) {
        std::lock_guard lock(mutex_);
        fail_after_ = n;
    }

    std::vector<call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The calls recorded so far, which are then forgotten.
    std::vector<call> take_calls() {
        std::lock_guard lock(mutex_);
        return std::exchange(calls_, {});
    }
    std::vector<message> published() const {
        std::lock_guard lock(mutex_);
        return published_;
    }
    // Forgets what was recorded.
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
        published_.clear();
    }

private:
    void record(bool sub, std::span<const std::string> topics) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({sub, std::vector<std::string>(topics.begin(), topics.end())});
        }
        if (fail_subscriptions_) throw platform::mqtt_error("recusado pelo teste");
    }
    mutable std::mutex mutex_;
    std::vector<call> calls_;
    std::vector<message> published_;
    int fail_after_ = -1;
    std::atomic<bool> connected_{true};
    std::atomic<bool> fail_subscriptions_{false};
};

inline recording_session::call subscribed(const std::string& sensor) {
    return {true, {"/IoT/" + sensor + "/DADOS", "/IoT/" + sensor + "/D1"}};
}
inline recording_session::call unsubscribed(const std::string& sensor) {
    return {false, {"/IoT/" + sensor + "/DADOS", "/IoT/" + sensor + "/D1"}};
}

// The log's mirror: every line, as "time  [label] message", with its colour and trim flag.
class recording_log : public log_mirror {
public:
    struct line {
        std::string text;
        TColor color;
        bool trim;
        bool operator==(const line&) const = default;
    };

    void append_line(std::string_view text, TColor color, bool trim) override {
        std::lock_guard lock(mutex_);
        records_.push_back({std::string(text), color, trim});
    }

    std::vector<line> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    // Records whose text contains the text.
    std::vector<line> records_containing(std::string_view text) const {
        std::vector<line> out;
        for (auto& r : records())
            if (r.text.find(text) != std::string::npos) out.push_back(r);
        return out;
    }
    // The texts only.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (auto& r : records()) out.push_back(r.text);
        return out;
    }
    // Texts that contain the text.
    std::vector<std::string> containing(std::string_view text) const {
        std::vector<std::string> out;
        for (auto& r : records_containing(text)) out.push_back(r.text);
        return out;
    }
    // The messages of the lines logged with the label, in order.
    std::vector<std::string> messages(std::string_view label) const {
        const std::string tag = "[" + std::string(label) + "] ";
        std::vector<std::string> out;
        for (auto& r : records())
            if (const auto at = r.text.find(tag); at != std::string::npos) out.push_back(r.text.substr(at + tag.size()));
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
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
    std::vector<line> records_;
};

}  // namespace dadosbrutos::testing
