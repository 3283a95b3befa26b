#pragma once
// THwdH1Summary: keeps the last H1 value of every hardware machine (serials beginning with S, M or P) and, when a
// value changes, publishes one summary line on /IoT/<serial>/RESUMO. While the broker is away the line goes to a
// file under Velmora_SMPSensor/resumos; pending files go out, oldest first, before the next live summary.
//
// Owns: its machine states and the pending-summary folder's files. Borrows: the MQTT session (must outlive it).
// Not thread-safe: used by its one owner on one thread at a time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "domain/sensor_bound.h"
#include "platform/mqtt_session.h"

namespace dadosbrutos {

// Whole seconds from 1970-01-01 00:00:00 to the local wall-clock reading of t, counted as if that reading were UTC.
std::int64_t H1ClockSeconds(std::chrono::system_clock::time_point t);

// The H1 state of one machine.
class TH1 {
public:
    using time_point = std::chrono::system_clock::time_point;

    TH1(std::string_view valor, time_point now);

    void Update(std::string_view valor, time_point now);
    // The summary line of this machine, stamped with now.
    std::string getResumo(std::string_view serial, time_point now) const;
    static std::string getResumoTopic(std::string_view serial);

    bool alterou() const noexcept { return alterouValor; }
    const std::string& valor() const noexcept { return _valor; }
    const std::string& valorAnterior() const noexcept { return _valorAnterior; }
    std::int64_t tempoAcumulado() const noexcept { return _tempoAcumulado; }

private:
    std::string _valor;
    std::string _valorAnterior;
    std::int64_t _ultimoRecebido;
    std::int64_t _tempoAcumulado = 0;
    bool alterouValor = false;
};

class THwdH1Summary {
public:
    using clock_fn = std::function<std::chrono::system_clock::time_point()>;

    // Creates baseFolder/Velmora_SMPSensor and its resumos folder when missing (one level each); throws
    // std::filesystem::filesystem_error when they cannot be made. An empty clock means the system clock. Past
    // maxMachines a new machine is not tracked (counted, logged once a minute).
    THwdH1Summary(platform::mqtt_session& mqtt, std::filesystem::path baseFolder, clock_fn clock = {},
                  std::size_t maxMachines = sensor_bound::default_limit);
    ~THwdH1Summary();
    THwdH1Summary(const THwdH1Summary&) = delete;
    THwdH1Summary& operator=(const THwdH1Summary&) = delete;

    // Feeds one H1 value. Serials that do not begin with "S", "M" or "P" are ignored. Throws on a failed
    // publish, write or delete; a live summary that could not be published is stored first.
    void CheckAndSend(std::string_view serial, std::string_view valorH1);

    // Sends the pending summaries now, when connected: an instance that no longer makes live summaries (another
    // leads its group) still owes what it stored while the broker was away. Throws as CheckAndSend does.
    void SendPending();

    void Clear();
    std::size_t countMachines() const noexcept { return serialList.size(); }
    std::uint16_t resumosCount() const noexcept { return generatedResumosCount; }
    // The machine's state, or null when the serial is not tracked.
    const TH1* machine(std::string_view serial) const;
    // fn(serial, state) for every tracked machine.
    template <class F>
    void ForEachMachine(F&& fn) const {
        for (const auto& [serial, state] : serialList) fn(std::string_view(serial), state);
    }

    const std::filesystem::path& defaultPath() const noexcept { return fDefaultPath; }
    const std::filesystem::path& resumosPath() const noexcept { return fResumosPath; }
    // Where pending files that cannot be sent are moved aside.
    std::filesystem::path invalidPath() const { return fResumosPath / "invalidos"; }

private:
    struct serial_hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    void PreparePaths(std::filesystem::path baseFolder);
    void ProcessValue(std::string_view serial, std::string_view valor);
    void StoreResumo(std::string_view serial, std::string_view line, std::chrono::system_clock::time_point now);
    void SendStoredResumos();
    void MoveAside(const std::filesystem::path& file, std::string_view reason);

    platform::mqtt_session& mqtt;
    clock_fn fClock;
    std::unordered_map<std::string, TH1, serial_hash, std::equal_to<>> serialList;
    sensor_bound fLimiteMaquinas;
    std::uint16_t generatedResumosCount = 0;
    std::filesystem::path fDefaultPath;
    std::filesystem::path fResumosPath;
};

}  // namespace dadosbrutos
