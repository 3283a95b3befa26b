#pragma once
// persistence_switch: the per-sensor persistence switch of the persistence thread (fSalvarSensores): which
// sensors' DADOS, D1 and H1 are written and until when, and the subscription to the topics of each sensor
// switched on. A number (the version) changes with every change to the table and is never the same for two
// tables of the process.
//
// Any thread. Borrows the MQTT session and the thread's clock, which must outlive it. Its one lock,
// fLockSalvarSensores, has the rank switch_rank in the thread's lock order (uThPersDadosBrutos.cpp): a sensor's
// topics are subscribed and unsubscribed under it, so the MQTT client's locks come after it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/lock_order.h"
#include "domain/sensor_bound.h"
#include "platform/mqtt_session.h"

namespace dadosbrutos {

class persistence_switch {
public:
    using time_point = std::chrono::system_clock::time_point;
    using clock_fn = std::function<time_point()>;
    static constexpr int switch_rank = 0;
    static constexpr time_point no_end{};  // the zero date-time: enabled with no end

    persistence_switch(platform::mqtt_session& mqtt, const clock_fn& clock, std::size_t max_sensors);
    persistence_switch(const persistence_switch&) = delete;
    persistence_switch& operator=(const persistence_switch&) = delete;

    bool persDadosHabilitado(std::string_view sensor);
    // The gate: false for a sensor that is not enabled, which is then disabled unless quiet and never enabled.
    bool verificarPersDados(std::string_view sensor, bool quiet);
    // ttl is a UTC instant; no_end means enabled until disabled. A new sensor past the bound is refused (counted,
    // logged once a minute).
    void habilitarPersDadosPara(std::string_view sensor, time_point ttl);
    void desabilitarPersDadosPara(std::string_view sensor);
    std::vector<std::pair<std::string, time_point>> persDadosLigados() const;
    std::uint64_t versaoPersDados() const noexcept { return fVersaoSalvarSensores.load(); }

private:
    static std::array<std::string, 2> topicosDoSensor(std::string_view sensor);
    void assinarTopicosDoSensor(std::string_view sensor);
    void cancelarTopicosDoSensor(std::string_view sensor);
    // The *_locked steps run under fLockSalvarSensores.
    bool enabled_locked(std::string_view sensor, bool& found);
    bool gate_locked(std::string_view sensor, bool quiet);
    void disable_locked(std::string_view sensor);

    platform::mqtt_session& fMqttClient;
    const clock_fn& clock_;
    // The MQTT requests are made while it is held.
    mutable ranked_mutex<std::mutex, switch_rank> fLockSalvarSensores{"TThPersDadosBrutos::fLockSalvarSensores"};
    std::map<std::string, time_point, std::less<>> fSalvarSensores;  // sensor and the end of its persistence
    sensor_bound fLimiteSalvarSensores;
    std::atomic<std::uint64_t> fVersaoSalvarSensores;  // changes with fSalvarSensores
};

}  // namespace dadosbrutos
