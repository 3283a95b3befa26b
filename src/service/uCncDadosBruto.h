#pragma once
// TCncDadosBruto: the package that does the service's work. Each start reads its settings (collector_settings),
// configures the MQTT client and its group role, opens and checks the database; each broker connection builds a
// new persistence thread and a new handler chain, subscribes what its group role takes and announces the service;
// every received publish that the role accepts goes to the chain. Created, fed and destroyed on the main thread;
// start and stop run on the host's thread.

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
#include "domain/topics.h"
#include "handlers/uH1HardwareHandler.h"
#include "handlers/uMQTTReqHandler.h"
#include "persistence/receipt_keeper.h"
#include "persistence/spool.h"
#include "persistence/uThPersDadosBrutos.h"
#include "platform/pg_connection.h"
#include "service/collector_settings.h"
#include "service/db_worker.h"
#include "service/machine_registry.h"
#include "service/metrics_server.h"
#include "service/shared_group.h"
#include "service/uBasePacoteMqtt.h"

namespace dadosbrutos {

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
    void MqttClientPayloadGrande(std::string_view ATopic, std::size_t ABytes) override;

    // True when the last start ended because the database could not be opened (the service shell retries).
    bool UltimoInicioFalhouNoBanco() const noexcept { return fFalhaBanco; }
    // True when the last start found no broker to connect to (no conf.json, or no broker_hostname in it): the
    // service shell starts again once the file changes.
    bool UltimoInicioSemBroker() const noexcept { return fSemBroker; }
    // True while a handler chain exists.
    bool TemCadeia() const { return fFirstMQTTHandler.load() != nullptr; }
    // Ready to collect: connected with its chain in place. Any thread.
    health_status Prontidao() const;
    // The broker connection, and whether the database answered the persistence thread's last step. Any thread.
    bool BrokerConectado() const;
    bool BancoConectado() const noexcept { return fBancoConectado; }
    // The settings as read when the package was made and at its last start. Read them on the thread that starts.
    const collector_settings& Configuracoes() const noexcept { return fConfiguracoes; }
    // The machines heard since the start (the control page's machines view); its board is read from any thread.
    machine_registry& Maquinas() noexcept { return fMaquinas; }

    TMQTTCfgFormData mqttConf;
    TDBCfgFormData dbConf;
    TCompoundFormData conf;
    platform::pg_connection Conn;

private:
    // The steps of a start: conf.json and the INI file read; the broker and the group configured (false when there
    // is nothing to connect to, or the group is invalid); the database opened and its version checked.
    bool CarregarConfiguracao();
    bool ConfigurarBroker(bool& pContinuar);
    bool EntrarNoGrupo();
    void AbrirBanco(bool& pContinuar);
    void LerConfiguracoes();

    void PublishServiceStatus(bool up);
    void StartMQTTHandlers();
    void SubscribeTopics();
    void EncerrarThreadPersistencia();
    void SemCadeia();  // a message with no chain to take it
    // A message for the chain; counted as received already.
    void Entregar(IMQTTReqHandler& head, message_kind kind, std::string_view topico, std::string_view payload);
    // Messages that arrive before the chain of their connection exists wait for it; recebidaUs: the receive time
    // of a message read by an earlier process (0: now).
    void Reter(message_kind kind, std::string_view topico, std::string_view payload, std::int64_t recebidaUs = 0);
    // Once, with the spool: the QoS 0 messages an earlier process read whose rows may be missing wait for the first
    // chain, ahead of anything new.
    void RetomarEntrada(std::vector<receive_journal::entry> left);
    void EntregarRetidas();
    void DescartarRetidas();
    // The spool from the settings, made once; null when turned off.
    spool* Spool();
    // Once, before the first connection (the broker configured): what the last process's spool took in the same
    // session, for the redelivery check.
    void LembrarRecebidas();
    bool fRecebidasLembradas = false;
    // The H1 hardware handler's reads, on the database worker (never on the thread that delivers messages): its
    // seed, tried at once and every 5 s until the database answers, and each reload of its ignore list, tried
    // until it is read (the list in force stays meanwhile). The results are applied on the delivering thread.
    void LigarAoLeitorDoBanco(const std::shared_ptr<TH1HardwareHandler>& hardware);
    void AcompanharMaquinas();  // the machines' second, on the main loop

    collector_settings fConfiguracoes;
    // Alone or one of a group: what to subscribe and accept, and the leadership of H1. Configured by each start.
    group_role fGrupo;
    // The persistence thread's session in a group (its per-sensor topics are data topics too); declared before
    // the thread, which uses it until it ends.
    std::unique_ptr<platform::mqtt_session> fSessaoGrupo;
    std::atomic<std::shared_ptr<IMQTTReqHandler>> fFirstMQTTHandler;
    // What makes a received message last (ring, journal, commit gate); called by the spool's writer thread, so
    // declared before it.
    std::unique_ptr<receipt_keeper> receipts_;
    // The process's spool, made at the first start and handed to every persistence thread; declared before
    // the thread, which uses it until it ends.
    std::unique_ptr<spool> fSpool;
    std::unique_ptr<TThPersDadosBrutos> fThPersDadosBrutos;
    std::atomic<bool> fFalhaBanco{false};
    std::atomic<bool> fSemBroker{false};
    std::atomic<bool> fBancoConectado{false};
    std::atomic<bool> fJaConectou{false};
    // Messages of a connection whose chain is still being made (the last persistence thread ending first, as slow
    // as the database), held in arrival order, bounded in bytes (message thread only).
    struct MensagemRetida {
        message_kind kind;
        std::string topico;
        std::string payload;
        std::int64_t recebidaUs;  // see Reter
    };
    std::vector<MensagemRetida> fRetidas;
    std::size_t fBytesRetidos = 0;
    // Messages dropped for want of a chain, not yet logged, and when the last line went (message thread only).
    std::uint64_t fSemCadeia = 0;
    std::chrono::steady_clock::time_point fSemCadeiaLogada{};
    // The handlers' database reads; made at the first chain, lives as long as the package.
    std::unique_ptr<db_worker> fLeitorBanco;
    machine_registry fMaquinas;  // main loop
    std::unique_ptr<loop_timer> fTickMaquinas;  // last: reads the chain and the registry
};

// Creates a package object for another host; the caller owns it.
std::unique_ptr<TCncDadosBruto> Factory(main_loop& loop);

}  // namespace dadosbrutos
