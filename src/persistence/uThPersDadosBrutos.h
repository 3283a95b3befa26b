#pragma once
// TThPersDadosBrutos: the one background thread that writes raw data to PostgreSQL. Handlers hand it values
// through the enqueue operations (any thread, never waiting on the database); the thread drains its queues in a
// fixed order on its own connection. It also owns the per-sensor persistence switch and its subscriptions.
//
// Owns: its thread, its database connection, its queues. Borrows: the MQTT session (must outlive it).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/mqtt_session.h"
#include "platform/pg_connection.h"

namespace dadosbrutos {

class main_loop;
class spool;

enum class TTipoDadosBrutos { d1, c1, h1, horimetro };

class TThPersDadosBrutos {
public:
    using clock_fn = std::function<std::chrono::system_clock::time_point()>;
    using time_point = std::chrono::system_clock::time_point;
    static constexpr time_point no_end{};  // the zero date-time: enabled with no end

    struct options {
        // Rows kept while the database is unreachable; past it the oldest are dropped (and counted in the log).
        std::size_t max_retained_rows = 1'000'000;
        // How long the thread may take, when told to end, to write what it still holds.
        std::chrono::milliseconds stop_flush_bound{10'000};
        // The process's spool (not owned; must outlive the thread), or null: rows live in memory only. With it,
        // every row is appended there before it is queued and released once committed; past max_retained_rows
        // new rows wait on disk only and are read back in order; a thread starts by writing what an earlier one
        // (or process) left there.
        spool* journal = nullptr;
        // With the spool: true once the rows below a spool number may be committed (their messages will not come
        // again), false at the deadline. Empty: once the spool has written their records.
        std::function<bool(std::uint64_t end, std::chrono::steady_clock::time_point deadline)> commit_gate;
        // False when other instances receive part of the same sensors' values (a shared subscription): a value
        // equal to the last one this instance saw may not be the table's, so every value goes to the statement,
        // whose time-stamp guard keeps the newest.
        bool local_change_filter = true;
        // Told, from the thread, whether the database answered its last step (at every step: keep it cheap).
        std::function<void(bool)> on_database;
        // Sensors whose persistence is switched on, and sensor-and-tag last values remembered for the change test;
        // past either bound a new one is refused (counted, logged once a minute).
        std::size_t max_switched_sensors = 100'000;
        std::size_t max_last_values = 250'000;
    };

    // Copies the connection parameters into a connection of its own and starts at once.
    TThPersDadosBrutos(const platform::pg_params& dbParams, platform::mqtt_session& pMqttClient);
    TThPersDadosBrutos(const platform::pg_params& dbParams, platform::mqtt_session& pMqttClient, options opts,
                       clock_fn clock = {});
    ~TThPersDadosBrutos();  // Terminate and WaitFor when the owner has not done so
    TThPersDadosBrutos(const TThPersDadosBrutos&) = delete;
    TThPersDadosBrutos& operator=(const TThPersDadosBrutos&) = delete;

    void dadosEnqueue(std::string_view pSensorID, std::string_view pTag, std::string_view pValor);
    void dadosPlusEnqueue(std::string_view pSensorID, std::string_view pTag, std::string_view pValor);
    void CDH1_HorimetroEnqueue(std::string_view pSensorID, std::string_view pValor, TTipoDadosBrutos pTipo);
    // An alarm or operator message for talarme; pTipo is "ALARME" or "MENSAGEM".
    void alarmeEnqueue(std::string_view pSensorID, std::string_view pTexto, std::string_view pTipo);

    // ttl is a UTC instant; no_end means enabled until disabled.
    void habilitarPersDadosPara(std::string_view pSensorID, time_point ttl);
    void desabilitarPersDadosPara(std::string_view pSensorID);
    bool persDadosHabilitado(std::string_view pSensorID);
    // The switch table as it stands (sensor, end), and a number that changes with every change to it and is never
    // the same for two tables of the process: what the machines view shows. Any thread.
    std::vector<std::pair<std::string, time_point>> persDadosLigados() const;
    std::uint64_t versaoPersDados() const noexcept;

    // Asks the thread to end: it writes what it holds (bounded by options::stop_flush_bound), then stops.
    void Terminate();
    // Waits until the thread has ended. On the main loop's thread it keeps running posted work meanwhile.
    void WaitFor(main_loop* loop = nullptr);

    // Items queued and not yet written, all queues together (for tests and the log).
    std::size_t pendingCount() const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace dadosbrutos
