#include "service/uCncDadosBruto.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "common/main_loop.h"
#include "common/uRegisterLog.h"
#include "config/uConfigIni.h"
#include "handlers/handler_chain.h"
#include "persistence/uDBVersionControl.h"
#include "platform/paths.h"
#include "platform/utf8.h"
#include "common/collector_metrics.h"

namespace dadosbrutos {

namespace {

const std::array<std::string, 8> SubscribedTopics = {
    "/IoT/+/PERSISTIRDADOSBRUTOS", "/IoT/+/ALARME", "/IoT/+/MENSAGEM", "/IoT/+/H1",
    "/IoT/+/C1",  "/IoT/+/HORIMETRO", "/IoT/+/DADOSPLUS", "/IoT/DADOSBRUTOS/RELOAD_IGNORE_LIST",
};

}  // namespace

TCncDadosBruto::TCncDadosBruto(main_loop& loop) : TCncDadosBruto(loop, platform::base_folder()) {}

TCncDadosBruto::TCncDadosBruto(main_loop& loop, std::filesystem::path baseFolder)
    : TBasePacoteMqtt(loop, std::string(PackageLogLabel), std::move(baseFolder)), Conn(platform::pg_params{}) {
    conf.collection().push_back({"mqtt", &mqttConf});
    conf.collection().push_back({"database", &dbConf});
    fMqttSettings.will_topic = std::string(ServiceStatusTopic);
    fMqttSettings.will_payload.assign(1, '0');  // (assigning "0" trips a false -Wrestrict in g++ 12)
    fMqttSettings.will_retain = true;
    fMqttClient->configure(fMqttSettings);
    conf.filename = fBaseFolder / "config" / "conf.json";
}

TCncDadosBruto::~TCncDadosBruto() {
    FinishTimer();
    DetachClientEvents();
    if (fMqttClient->is_connected()) fMqttClient->disconnect();
    fFirstMQTTHandler.store(nullptr);
    EncerrarThreadPersistencia();
}

std::string TCncDadosBruto::Versao() { return std::string(VersaoPrograma); }
bool TCncDadosBruto::Online() { return fMqttClient->is_connected(); }
std::string TCncDadosBruto::GetStrLog() { return TBasePacoteMqtt::GetStrLog(); }
void TCncDadosBruto::ShowConfig() {
    // The notice is shown by the operator page; a host without one has nothing to show.
}

std::string TCncDadosBruto::Descricao() {
    return "Serviço para persistir em banco os \"Dados Brutos\" recebidos via MQTT:\r\n"
           "\r\n"
           "Para ativar/desativar a persistência:\r\n"
           "  publicar:  /IoT/sensor/PERSISTIRDADOSBRUTOS  com payload: 1 =>ativar e 0 =>desativar\r\n"
           "\r\n"
           "Os Tópicos que serão monitorados são:\r\n"
           "    /IoT/+/H1\r\n"
           "    /IoT/+/DADOS\r\n"
           "    /IoT/+/C1\r\n"
           "    /IoT/+/D1\r\n"
           "    /IoT/+/HORIMETRO\r\n"
           "    /IoT/+/ALARME\r\n"
           "    /IoT/+/MENSAGEM";
}

void TCncDadosBruto::StartService() { TBasePacoteMqtt::StartService(); }

void TCncDadosBruto::PreStartService(bool& pContinuar) {
    TBasePacoteMqtt::PreStartService(pContinuar);
    fFalhaBanco = false;
    fSemBroker = false;
    std::error_code ec;
    if (!std::filesystem::exists(conf.filename, ec)) {
        TRegisterLog::Log(PackageLogLabel, "[PreStartService] gere um arquivo de configuração pelo VelmoraRC primeiro", false);
        fSemBroker = true;
        return;
    }
    conf.loadFromFile();
    if (mqttConf.brokerHostname.empty()) {
        // Nothing to collect from: the database is left alone and the attempt that follows says why it fails.
        TRegisterLog::Log(PackageLogLabel,
                          "[PreStartService] configuração incompleta: preencha broker_hostname (e a seção "
                          "database) em " + conf.filename.string(),
                          true);
        fSemBroker = true;
        fMqttSettings.host.clear();
        fMqttClient->configure(fMqttSettings);
        return;
    }

    auto& settings = fMqttSettings;
    settings.host = mqttConf.brokerHostname;
    settings.port = mqttConf.port;
    settings.username = mqttConf.username;
    settings.password = mqttConf.password;
    settings.use_ssl = mqttConf.useSSL;
    settings.ca_file = FConfigIni->ReadString("CertificadoCA", "");
    settings.tls_insecure = FConfigIni->ReadBool("TLSInseguro", false);
    // The broker keeps the session (and, when set to queue, what arrives) while the process restarts.
    settings.persistent_session = FConfigIni->ReadBool("SessaoPersistente", false);
    settings.client_id = mqttConf.clientID.empty() ? "TarvoDadosBrutos-" + platform::computer_name() : mqttConf.clientID;
    fMqttClient->configure(settings);
    // This one line has always carried the class name with an "s"; log readers match on it.
    TRegisterLog::Log("TCncDadosBrutos",
                      "Mqtt configured to " + mqttConf.brokerHostname + ":" + std::to_string(mqttConf.port) +
                          (mqttConf.useSSL ? " (using SSL)" : ""),
                      false);
    if (mqttConf.useSSL && settings.tls_insecure)
        TRegisterLog::Log(PackageLogLabel, "[PreStartService] TLS sem verificação do certificado do broker (TLSInseguro=1): "
                                 "conexão exposta a interceptação",
                          true);

    Conn.close();
    platform::pg_params params;
    params.host = dbConf.server;
    params.port = dbConf.port;
    params.user = dbConf.username;
    params.password = dbConf.password;
    params.database = dbConf.database;
    Conn.set_params(std::move(params));

    try {
        Conn.open();
        TDBVersion version;
        if (!CheckDBVersion(Conn, 2, 10, version)) {
            TRegisterLog::Log(PackageLogLabel, version.err, false);
            Conn.close();
            pContinuar = false;
            return;
        }
        pContinuar = true;
    } catch (const std::exception& e) {
        TRegisterLog::Log(PackageLogLabel, std::string("[PreStartService] ") + e.what(), true);
        fFalhaBanco = true;
        pContinuar = false;
    }
}

void TCncDadosBruto::PublishServiceStatus(bool up) {
    std::string payload(up ? "1" : "0");
    if (up) payload.append(platform::computer_name());
    if (fMqttClient->is_connected()) fMqttClient->publish(ServiceStatusTopic, payload, 0, true);
}

void TCncDadosBruto::StopService() {
    TRegisterLog::Log(PackageLogLabel, "[StopService] parando...", false);
    if (fMqttClient->is_connected()) {
        try {
            PublishServiceStatus(false);
        } catch (const std::exception& e) {
            TRegisterLog::Log(PackageLogLabel, std::string("[StopService] ") + e.what(), true);
        }
        // Lets the "0" leave before the disconnection; on the main thread the wait keeps posted work running.
        if (fLoop.is_loop_thread()) fLoop.pause(std::chrono::milliseconds(1000));
        else std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    TBasePacoteMqtt::StopService();
}

void TCncDadosBruto::MqttClientConnectedStatusChanged(bool AConnected, TTMSMQTTConnectionStatus AStatus) {
    TBasePacoteMqtt::MqttClientConnectedStatusChanged(AConnected, AStatus);
    if (AConnected) {
        if (fJaConectou.exchange(true)) collector().reconnections.inc();
        SubscribeTopics();
    } else {
        fFirstMQTTHandler.store(nullptr);
        fSemeador.request_stop();
    }
}

void TCncDadosBruto::EncerrarThreadPersistencia() {
    if (!fThPersDadosBrutos) return;
    fThPersDadosBrutos->Terminate();
    fThPersDadosBrutos->WaitFor(&fLoop);
    fThPersDadosBrutos.reset();
}

health_status TCncDadosBruto::Prontidao() const {
    if (!fMqttClient->is_connected()) return {false, "broker desconectado"};
    if (!TemCadeia()) return {false, "conectado sem cadeia de handlers: nada é gravado"};
    // With the database away, rows are still safe while the spool takes them to disk.
    if (collector().database_connected.value() == 0 && !(fSpool && fSpool->durable()))
        return {false, "banco de dados indisponível e sem spool em disco"};
    return {};
}

spool* TCncDadosBruto::Spool() {
    if (fSpool) return fSpool.get();
    const int maxMB = FConfigIni->ReadInteger("MaxSpoolMB", 2048);
    if (maxMB <= 0) return nullptr;  // turned off: rows live in memory only, as before the spool
    spool::options o;
    std::filesystem::path folder = FConfigIni->ReadString("PastaSpool", "");
    if (folder.empty()) folder = "spool";
    o.folder = folder.is_absolute() ? folder : fBaseFolder / folder;
    o.max_bytes = static_cast<std::uint64_t>(maxMB) << 20;
    o.segment_bytes = std::min(o.segment_bytes, std::max<std::uint64_t>(o.max_bytes / 8, 1 << 20));
    o.sync_interval = std::chrono::milliseconds(std::max(0, FConfigIni->ReadInteger("SincronizacaoMs", 100)));
    fSpool = std::make_unique<spool>(std::move(o));
    return fSpool.get();
}

void TCncDadosBruto::StartMQTTHandlers() {
    EncerrarThreadPersistencia();
    try {
        TThPersDadosBrutos::options opts;
        opts.max_retained_rows =
            static_cast<std::size_t>(FConfigIni->ReadInteger("MaxLinhasRetidas", static_cast<int>(opts.max_retained_rows)));
        opts.stop_flush_bound = std::chrono::milliseconds(
            FConfigIni->ReadInteger("EsperaGravacaoMs", static_cast<int>(opts.stop_flush_bound.count())));
        opts.journal = Spool();
        fThPersDadosBrutos = std::make_unique<TThPersDadosBrutos>(Conn.params(), *fMqttClient, opts);
        auto head = build_handler_chain(&Conn, fThPersDadosBrutos.get(), *fMqttClient, fBaseFolder);
        fSemeador = {};
        if (auto hardware = std::dynamic_pointer_cast<TH1HardwareHandler>(head); hardware && !hardware->seeded())
            SemearQuandoOBancoResponder(hardware);
        fFirstMQTTHandler.store(std::move(head));
        TRegisterLog::Log(PackageLogLabel, "[StartMQTTHandlers] Iniciado com sucesso!", false);
    } catch (const std::exception& e) {
        TRegisterLog::Log(PackageLogLabel, std::string("[StartMQTTHandlers] ") + e.what(), true);
    }
}

void TCncDadosBruto::SemearQuandoOBancoResponder(std::weak_ptr<TH1HardwareHandler> handler) {
    fSemeador = std::jthread([this, handler = std::move(handler), params = Conn.params()](std::stop_token stop) {
        platform::pg_connection conn(params);
        std::mutex mutex;
        std::condition_variable_any cv;
        for (;;) {
            {
                std::unique_lock lock(mutex);
                cv.wait_for(lock, stop, std::chrono::seconds(5), [] { return false; });
            }
            if (stop.stop_requested() || handler.expired()) return;
            try {
                conn.open();  // quietly, until the database answers
            } catch (const std::exception&) {
                continue;
            }
            try {
                auto seed = TH1HardwareHandler::LoadSeed(conn);
                fLoop.post([handler, seed = std::move(seed)] {
                    if (auto h = handler.lock()) h->ApplySeed(seed);
                });
                return;
            } catch (const std::exception& e) {
                TRegisterLog::Log(PackageLogLabel, std::string("[StartMQTTHandlers] ") + e.what(), true);
            }
        }
    });
}

void TCncDadosBruto::SubscribeTopics() {
    StartMQTTHandlers();
    if (!TemCadeia()) {
        // Announcing without a chain would drop every message unseen: leave and try again in 5 s.
        TRegisterLog::Log(PackageLogLabel, "[StartMQTTHandlers] sem cadeia de handlers: nova conexão em 5 s", true);
        fMqttClient->disconnect();
        return;
    }
    try {
        fMqttClient->subscribe(SubscribedTopics);
        // Is-alive requests reach the service only through a subscription of their own.
        const std::string isAlive[] = {std::string(IsAliveTopic)};
        fMqttClient->subscribe(isAlive);
        PublishServiceStatus(true);
    } catch (const std::exception& e) {
        StopService();
        TRegisterLog::Log(PackageLogLabel, e.what(), true);
    }
}

void TCncDadosBruto::MqttClientPublishReceived(std::string_view ATopic, std::string_view APayload) {
    const message_kind kind = collector().on_message(ATopic);
    TBasePacoteMqtt::MqttClientPublishReceived(ATopic, APayload);
    // A copy of the head keeps the whole chain alive for this call, whichever thread releases it meanwhile.
    const auto head = fFirstMQTTHandler.load();
    if (!head) {
        collector().unhandled(kind, discard_reason::sem_cadeia);
        SemCadeia();
        return;
    }
    if (head->handle(ATopic, APayload)) return;
    collector().unhandled(kind, discard_reason::nao_tratado);
    std::string line = "Tópico ou payload desconhecido: ";
    line.append(ATopic).append(" / ").append(platform::to_valid_utf8(APayload));
    TRegisterLog::Log(PackageLogLabel, line, false);
}

void TCncDadosBruto::SemCadeia() {
    // A message delivered after its chain was released (a connection that just ended): not stored, so said, with
    // a count, at most once a minute.
    ++fSemCadeia;
    const auto agora = std::chrono::steady_clock::now();
    if (agora - fSemCadeiaLogada < std::chrono::minutes(1)) return;
    fSemCadeiaLogada = agora;
    TRegisterLog::Log(PackageLogLabel,
                      std::to_string(std::exchange(fSemCadeia, 0)) +
                          " mensagem(ns) recebida(s) sem cadeia de handlers descartada(s)",
                      true);
}

std::unique_ptr<TCncDadosBruto> Factory(main_loop& loop) { return std::make_unique<TCncDadosBruto>(loop); }

}  // namespace dadosbrutos
