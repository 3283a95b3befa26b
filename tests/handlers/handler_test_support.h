#pragma once
// What the handler tests share: a pass-through link that records what reaches it, and a fixture over the test
// database with a recording session and log (support/recorders.h, support/helpers.h).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "handlers/uMQTTReqHandler.h"
#include "support/helpers.h"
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

// A suite that starts on a fresh database; each test empties its tables first and mirrors the log into a recorder.
class database_handler_test : public ::testing::Test {
protected:
    explicit database_handler_test(std::string tables) : tables_(std::move(tables)) {}

    static void SetUpTestSuite() { pg_server::shared().reset_database(); }
    void SetUp() override {
        pg_server::shared().exec("truncate " + tables_);
        log_ = recording_log::install();
    }
    void TearDown() override { recording_log::uninstall(); }

    // The rows of a query, each as its values joined by "|".
    static std::vector<std::string> joined_rows(const std::string& sql) {
        std::vector<std::string> out;
        for (const auto& row : pg_server::shared().query(sql)) {
            std::string line;
            for (std::size_t i = 0; i < row.size(); ++i) line.append(i ? "|" : "").append(row[i]);
            out.push_back(std::move(line));
        }
        return out;
    }

    recording_session session_;
    std::shared_ptr<recording_log> log_;

private:
    std::string tables_;
};

}  // namespace dadosbrutos::testing
