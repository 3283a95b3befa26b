/*
 * Keeps the sensors whose persistence is on, each with its end instant, behind one mutex, and ties
 * them to the MQTT subscriptions. A sensor still enabled after it is switched on gets its topics
 * subscribed, and one that the gate finds disabled loses them. Every change to the table takes a
 * fresh number from a process-wide counter. The public calls take the lock and then run the
 * *_locked steps, which never lock again.
 */
#include "persistence/persistence_switch.h"

#include "common/uRegisterLog.h"
#include "domain/topics.h"

namespace dadosbrutos {

namespace {

// Versions of switch tables, never the same twice in the process: a reader that saw one table knows a new
// thread's table from it.
std::uint64_t nova_versao_chaves() noexcept {
    // Starts at 1 and only grows; relaxed order is enough because only uniqueness matters, not
    // ordering with other memory.
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

persistence_switch::persistence_switch(platform::mqtt_session& mqtt, const clock_fn& clock, std::size_t max_sensors)
    : fMqttClient(mqtt),
      clock_(clock),
      fLimiteSalvarSensores(sensor_map::persistencia, "sensores com persistência ligada", PackageLogLabel,
                            max_sensors),
      fVersaoSalvarSensores(nova_versao_chaves()) {}

bool persistence_switch::persDadosHabilitado(std::string_view sensor) {
    std::lock_guard lock(fLockSalvarSensores);
    bool found = false;
    return enabled_locked(sensor, found);
}

bool persistence_switch::verificarPersDados(std::string_view sensor, bool quiet) {
    std::lock_guard lock(fLockSalvarSensores);
    return gate_locked(sensor, quiet);
}

bool persistence_switch::enabled_locked(std::string_view sensor, bool& found) {
    const auto it = fSalvarSensores.find(sensor);
    found = it != fSalvarSensores.end();
    if (!found) return false;
    // The end instant itself still counts as enabled, since expiry is strictly after ttl; the zero
    // time point means there is no end.
    return it->second == no_end || clock_() <= it->second;
}

bool persistence_switch::gate_locked(std::string_view sensor, bool quiet) {
    bool found = false;
    if (enabled_locked(sensor, found)) return true;
    // When not quiet, a sensor is disabled and unsubscribed even when it is absent; when quiet,
    // only an expired entry is removed.
    if (!quiet || found) disable_locked(sensor);
    return false;
}

void persistence_switch::disable_locked(std::string_view sensor) {
    if (auto it = fSalvarSensores.find(sensor); it != fSalvarSensores.end()) {
        fSalvarSensores.erase(it);
        // The version moves only when an entry goes; the unsubscribe below runs either way.
        fVersaoSalvarSensores = nova_versao_chaves();
    }
    cancelarTopicosDoSensor(sensor);
}

std::array<std::string, 2> persistence_switch::topicosDoSensor(std::string_view sensor) {
    return {topics::of_sensor(sensor, topics::Dados), topics::of_sensor(sensor, topics::D1)};
}

void persistence_switch::assinarTopicosDoSensor(std::string_view sensor) {
    fMqttClient.subscribe(topicosDoSensor(sensor));
}

void persistence_switch::cancelarTopicosDoSensor(std::string_view sensor) {
    fMqttClient.unsubscribe(topicosDoSensor(sensor));
}

void persistence_switch::habilitarPersDadosPara(std::string_view sensor, time_point ttl) {
    std::lock_guard lock(fLockSalvarSensores);
    if (auto it = fSalvarSensores.find(sensor); it != fSalvarSensores.end())
        it->second = ttl;
    else if (fLimiteSalvarSensores.admits(fSalvarSensores.size(), sensor))
        fSalvarSensores.emplace(std::string(sensor), ttl);
    else
        return;
    // Reached only for an updated or admitted sensor; a refused one leaves the table and the
    // version untouched.
    fVersaoSalvarSensores = nova_versao_chaves();
    // A ttl already past is caught here: the entry is removed and unsubscribed again, which moves
    // the version a second time.
    if (gate_locked(sensor, false)) assinarTopicosDoSensor(sensor);
}

void persistence_switch::desabilitarPersDadosPara(std::string_view sensor) {
    std::lock_guard lock(fLockSalvarSensores);
    disable_locked(sensor);
}

auto persistence_switch::persDadosLigados() const -> std::vector<std::pair<std::string, time_point>> {
    std::lock_guard lock(fLockSalvarSensores);
    // A copy in sensor order, taken under the lock.
    return {fSalvarSensores.begin(), fSalvarSensores.end()};
}

}  // namespace dadosbrutos
