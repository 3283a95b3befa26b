#pragma once
// TBasePacoteMqtt: a package whose work arrives over MQTT. Keeps the broker connection alive: start and stop,
// the reaction to every connection status (log lines, the reconnection timer, the connection event), the
// is-alive answer, and a restart of the service when the broker cannot be reached or the connection is lost.
// A heartbeat of its own checks the connection end to end: a broker can keep the connection (and answer pings)
// while it no longer delivers; then the subscriptions are made again, and if that does not help, the connection.
//
// Status changes arrive on several threads (the caller of connect, the main thread, the client's network
// thread); the handling touches only thread-safe state.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "domain/topics.h"
#include "platform/mqtt_client.h"
#include "service/uBasePacote.h"

namespace dadosbrutos {

using platform::TTMSMQTTConnectionStatus;

class TBasePacoteMqtt : public TBasePacote {
public:
    // What the owner of the settings hands down before a start.
    struct options {
        std::chrono::seconds heartbeat{10};  // between heartbeats, at least 1 s
        std::string restart_command;         // empty: the restart of the installed service (or of the process)
    };

    TBasePacoteMqtt(main_loop& loop, std::string pClassName, std::filesystem::path baseFolder);
    ~TBasePacoteMqtt() override;

    void ConectarComServico(TTimerThread* Sender) override;
    void DesconectarDoServico() override;
    bool StartServiceWithTimeout() override;
    bool Online() override;
    void StartService() override;
    void StopService() override;

    virtual void MqttClientConnectedStatusChanged(bool AConnected, TTMSMQTTConnectionStatus AStatus);
    virtual void MqttClientPublishReceived(std::string_view ATopic, std::string_view APayload);
    // A publish refused for its size (MaxBytesMensagem): its payload was never copied.
    virtual void MqttClientPayloadGrande(std::string_view ATopic, std::size_t ABytes);

    platform::mqtt_client& MqttClient() { return *fMqttClient; }
    // Service mode: under the service manager a restart ends the process for the manager to start it again.
    void DefinirServicoGerenciado(bool v) noexcept { fServicoGerenciado = v; }

protected:
    // Applies from the next connection (the heartbeat) and the next restart (the command). Any thread.
    void DefinirOpcoes(options o);
    // Binds the client's events to this package (again after a stop, so a later start behaves like the first).
    void AttachClientEvents();
    void DetachClientEvents();
    // Runs the restart: the configured command, or the restart of the installed service.
    virtual void ExecutarBatReinicio();

    std::shared_ptr<platform::mqtt_client> fMqttClient;

private:
    std::string GetStatusMessage(TTMSMQTTConnectionStatus AStatus);
    // At most one restart a minute, and none in the first minute of a process that a restart would replace:
    // in between the reconnection timer keeps trying every 5 s (a broker outage of any length heals in process).
    bool ReinicioPermitido(bool reiniciaProcesso);
    // Why an attempt failed or a connection ended (refused, host not found, TLS, ...): each distinct reason once
    // a minute.
    void LogarMotivo(const std::string& motivo);
    // Filters the broker refused: logged (each once a minute) and subscribed again 5 s later.
    void AssinaturasRecusadas(const std::vector<std::string>& filtros);
    void ReassinarRecusadas();

    // The heartbeat, on the main loop: started by each connection (own topic subscribed, a publish there every
    // IntervaloBatimento seconds), stopped by any other status.
    void IniciarBatimento();
    void PararBatimento();
    void Batimento();  // timer tick
    // True when the message is the package's own heartbeat (counted, and not handed on).
    bool BatimentoRecebido(std::string_view ATopic);

    std::mutex fReinicioMutex;
    options fOpcoes;  // under fReinicioMutex
    std::chrono::steady_clock::time_point fInicio = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point fUltimoReinicio{};
    bool fReinicioAdiadoAvisado = false;
    std::map<std::string, std::chrono::steady_clock::time_point> fMotivosLogados;  // under fReinicioMutex
    std::atomic<bool> fServicoGerenciado{false};
    std::vector<std::string> fRecusadas;  // on the main loop
    // Heartbeat state, on the main loop. fReassinadoEm is set while subscriptions made again for a missing heartbeat
    // wait for it to come back.
    std::string fTopicoBatimento;
    std::chrono::seconds fIntervaloBatimento = options{}.heartbeat;
    std::chrono::steady_clock::time_point fUltimoBatimento{};
    std::chrono::steady_clock::time_point fReassinadoEm{};
    // Session takeover, on the main loop: another client that connects with the session's client id throws this one
    // off right after each acceptance. Connections lost that soon, in a row; the pause before the next attempt while
    // it goes on (0: not taken over).
    void ConexaoPerdida();
    std::chrono::steady_clock::time_point fConectadoEm{};
    int fPerdasLogoAposAceitar = 0;
    std::chrono::seconds fPausaTomada{0};
    std::uint64_t fBatimentos = 0;
    std::unique_ptr<loop_timer> fReassinar;       // calls into the above
    std::unique_ptr<loop_timer> fTimerBatimento;  // last: calls into the above
};

}  // namespace dadosbrutos
