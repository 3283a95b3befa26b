#pragma once
// TCncDadosBruto: the package that does the service's work. Each start reads config/conf.json, configures the
// MQTT client, opens and checks the database; each broker connection builds a new persistence thread and a new
// handler chain, subscribes the standing topics and announces the service; every received publish goes to the
// chain. Created, fed and destroyed on the main thread; start and stop run on the host's thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "config/uCompoundFormData.h"
#include "config/uDBCfgFormData.h"
#include "config/uMQTTCfgFormData.h"
#include "handlers/uH1HardwareHandler.h"
#include "handlers/uMQTTReqHandler.h"
#include "persistence/spool.h"
#include "persistence/uThPersDadosBrutos.h"
#include "platform/pg_connection.h"
#include "service/metrics_server.h"
#include "service/shared_group.h"
#include "service/uBasePacoteMqtt.h"

namespace dadosbrutos {

inline constexpr std::string_view ServiceStatusTopic = "/IoT/SRV/DADOSBRUTOS";
// From the project version in CMakeLists.txt.
inline constexpr std::string_view VersaoPrograma = DADOSBRUTOS_VERSION;

class TCncDadosBruto : public TBasePacoteMqtt {
public:
    explicit TCncDadosBruto(main_loop& loop);
    TCncDadosBruto(main_loop& loop, std::filesystem::path baseFolder);
    ~TCncDadosBruto() override;

    void PreStartService(bool& pContinuar) override;
    std::string Versao() override;
    bool Online() override;
    std::string GetStrLog() override;
    void ShowConfig() override;
    void StartService() override;
    void StopService() override;
    std::string Descricao() override;

    void MqttClientConnectedStatusChanged(bool AConnected, TTMSMQTTConnectionStatus AStatus) override;
    void MqttClientPublishReceived(std::string_view ATopic, std::string_view APayload) override;

    // True when the last start ended because the database could not be opened (the service shell retries).
    bool UltimoInicioFalhouNoBanco() const noexcept { return fFalhaBanco; }
    // True when the last start found no broker to connect to (no conf.json, or no broker_hostname in it): the
    // service shell starts again once the file changes.
    bool UltimoInicioSemBroker() const noexcept { return fSemBroker; }
    // True while a handler chain exists.
    bool TemCadeia() const { return fFirstMQTTHandler.load() != nullptr; }
    // Ready to collect: connected with its chain in place. Any thread.
    health_status Prontidao() const;

    TMQTTCfgFormData mqttConf;
    TDBCfgFormData dbConf;
    TCompoundFormData conf;
    platform::pg_connection Conn;

private:
    void PublishServiceStatus(bool up);
    void StartMQTTHandlers();
    void SubscribeTopics();
    void EncerrarThreadPersistencia();
    void SemCadeia();  // a message with no chain to take it
    // In a shared group: takes part in the group's leadership for this connection.
    void DisputarLideranca();
    // The spool from the INI settings (PastaSpool, MaxSpoolMB, SincronizacaoMs), made once; null when turned off.
    spool* Spool();
    // Seeds the H1 hardware handler once the database answers, every 5 s from a thread of its own (never on the
    // thread that delivers messages); the seed is applied there.
    void SemearQuandoOBancoResponder(std::weak_ptr<TH1HardwareHandler> handler);

    platform::mqtt_client::settings fMqttSettings;
    // INI GrupoCompartilhado: empty for an instance alone. Set by the start, before any connection.
    std::string fGrupo;
    std::atomic<bool> fEmGrupo{false};
    // ServiceStatusTopic alone, or followed by "/" and the instance's name in a group: instances must not
    // overwrite each other's retained status.
    std::string fStatusTopic{ServiceStatusTopic};
    // Leadership of the group as the message thread sees it; shared with the work that the leadership's thread
    // posts, which may arrive after the connection (or the package) it was meant for.
    struct lider_h1 {
        std::atomic<bool> lider{false};
        std::atomic<std::uint64_t> mandato{0};  // bumped at each connection's start and end: older posts are void
    };
    std::shared_ptr<lider_h1> fLiderH1 = std::make_shared<lider_h1>();
    // The persistence thread's session in a group (its per-sensor topics are data topics too); declared before
    // the thread, which uses it until it ends.
    std::unique_ptr<shared_subscription_session> fSessaoGrupo;
    std::atomic<std::shared_ptr<IMQTTReqHandler>> fFirstMQTTHandler;
    // The process's spool, made at the first connection and handed to every persistence thread; declared before
    // the thread, which uses it until it ends.
    std::unique_ptr<spool> fSpool;
    std::unique_ptr<TThPersDadosBrutos> fThPersDadosBrutos;
    std::atomic<bool> fFalhaBanco{false};
    std::atomic<bool> fSemBroker{false};
    std::atomic<bool> fJaConectou{false};
    // Messages dropped for want of a chain, not yet logged, and when the last line went (message thread only).
    std::uint64_t fSemCadeia = 0;
    std::chrono::steady_clock::time_point fSemCadeiaLogada{};
    std::jthread fSemeador;  // asked to stop when the chain goes; joined at the next chain or at the end
    std::unique_ptr<advisory_leadership> fLideranca;  // the same
};

// Creates a package object for another host; the caller owns it.
std::unique_ptr<TCncDadosBruto> Factory(main_loop& loop);

}  // namespace dadosbrutos
