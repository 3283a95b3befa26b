#pragma once
// TBasePacoteMqtt: a package whose work arrives over MQTT. Keeps the broker connection alive: start and stop,
// the reaction to every connection status (log lines, the reconnection timer, the connection event), the
// is-alive answer, and a restart of the service when the broker cannot be reached or the connection is lost.
//
// Status changes arrive on several threads (the caller of connect, the main thread, the client's network
// thread); the handling touches only thread-safe state.

#include <memory>
#include <string>
#include <string_view>

#include "platform/mqtt_client.h"
#include "service/uBasePacote.h"

namespace dadosbrutos {

using platform::TTMSMQTTConnectionStatus;

inline constexpr std::string_view IsAliveTopic = "/IoT/DADOSBRUTOS/ISALIVE";
inline constexpr std::string_view IsAliveResponseTopic = "/IoT/DADOSBRUTOS/RESPONSE";

class TBasePacoteMqtt : public TBasePacote {
public:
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

    platform::mqtt_client& MqttClient() { return *fMqttClient; }

protected:
    // Binds the client's events to this package (again after a stop, so a later start behaves like the first).
    void AttachClientEvents();
    void DetachClientEvents();
    // Runs the restart: the configured command, or the restart of the installed service.
    virtual void ExecutarBatReinicio();

    std::shared_ptr<platform::mqtt_client> fMqttClient;

private:
    std::string GetStatusMessage(TTMSMQTTConnectionStatus AStatus);
};

}  // namespace dadosbrutos
