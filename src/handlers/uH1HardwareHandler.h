#pragma once
// TH1HardwareHandler: head of the chain. Feeds the H1 values of hardware machines (serials S..., M..., P...) to the
// state summary tracker, except for sensors on its ignore list, and passes every message on; the ignore-list
// reload request is the one topic that it claims. Seeds the tracker from the database when it is made with a
// connection; made without one (the service), its owner seeds it and reloads its list off the delivering thread.
//
// Owns: the tracker and the ignore list. Borrows: the database connection and the MQTT session. Runs on the
// thread that delivers messages; construction runs before the chain receives any.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "domain/topics.h"
#include "handlers/uMQTTReqHandler.h"
#include "summary/HwdH1Summary.h"

namespace dadosbrutos {

class TH1HardwareHandler : public TMQTTReqHandler {
public:
    // What seeding reads from the database: the last state of every hardware sensor, and the ignore list.
    struct seed_data {
        std::vector<std::pair<std::string, std::string>> lastStates;  // sensor, "1" / "0" / "-1"
        std::vector<std::string> ignored;
    };

    // Seeds the tracker from the database (LoadSeed, ApplySeed). A database that cannot be read leaves the handler
    // unseeded, logged: messages go on through the chain and feed the tracker, and the owner seeds it later. No
    // connection: unseeded, quietly. Throws when the tracker's folders cannot be made. baseFolder empty: the
    // service's base folder.
    TH1HardwareHandler(platform::pg_connection* dbConn, std::vector<std::string> mqttTopics,
                       platform::mqtt_session& mqtt, std::filesystem::path baseFolder = {},
                       THwdH1Summary::clock_fn clock = {});

    bool handle(std::string_view pTopic, std::string_view pPayload) override;

    // Reads the seed on a connection, from any thread. Throws when the sensors cannot be read; an ignore list that
    // cannot be read is logged and left empty.
    static seed_data LoadSeed(platform::pg_connection& conn);
    // Gives the tracker the last state of each machine it has not heard of yet (a message that came meanwhile is
    // newer than the database) and takes the ignore list. On the thread that delivers messages.
    void ApplySeed(const seed_data& seed);
    bool seeded() const noexcept { return fSemeado; }
    // Forgets every machine and seeds again: an instance that takes over its group's summaries knows nothing newer
    // than the database. On the thread that delivers messages.
    void Reseed(const seed_data& seed);
    // Publishes the summaries stored while the broker was away, without waiting for a live one; errors are logged.
    void SendPendingSummaries();
    // From now on a reload request calls this instead of reading the list where it stands; the caller reads it
    // (LoadIgnoreList) where a database that hangs holds nobody, and applies it on the delivering thread.
    void DelegateReload(std::function<void()> request) { fPedirRecarga = std::move(request); }
    // The ignore list as the database holds it, logged; none when it cannot be read (logged as an error). Any
    // thread.
    static std::optional<std::vector<std::string>> LoadIgnoreList(platform::pg_connection& conn);
    void ApplyIgnoreList(const std::vector<std::string>& ignored);

    const THwdH1Summary& summary() const noexcept { return h1Summary; }
    bool ignored(std::string_view pSensorID) const { return ignoreList.find(pSensorID) != ignoreList.end(); }
    std::size_t ignoredCount() const noexcept { return ignoreList.size(); }
    // Changes with every seed and ignore-list load, and is never the same for two handlers of the process: the
    // machines view reads the machines and the list again when it moves.
    std::uint64_t versao() const noexcept { return fVersao; }

private:
    struct id_hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    // The ignore list as the database holds it; throws when it cannot be read.
    static std::vector<std::string> ReadIgnoreList(platform::pg_connection& conn);
    static std::string ReadLastState(platform::pg_connection& conn, std::string_view pSensorID);
    void FeedSummary(std::string_view pTopic, std::string_view pSensorID, std::string_view pPayload);

    THwdH1Summary h1Summary;
    std::unordered_set<std::string, id_hash, std::equal_to<>> ignoreList;
    platform::regex topicRegexp;
    bool fSemeado = false;
    std::function<void()> fPedirRecarga;
    std::uint64_t fVersao = 0;
};

}  // namespace dadosbrutos
