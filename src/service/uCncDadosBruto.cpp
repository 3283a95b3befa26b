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

// In a shared group: the data filters that the group shares out, and the H1 filter that only the leader holds.
const std::array<std::string, 5> SharedDataTopics = {
    "/IoT/+/ALARME", "/IoT/+/MENSAGEM", "/IoT/+/C1", "/IoT/+/HORIMETRO", "/IoT/+/DADOSPLUS",
};
const std::string LeaderH1Topic = "/IoT/+/H1";
// How often a follower tries to take the lead, and a leader checks that it still holds it: the longest a group
// goes without summaries after its leader died.
constexpr auto kIntervaloLideranca = std::chrono::seconds(2);

bool IsH1Topic(std::string_view topic) noexcept { return topic.size() > 3 && topic.substr(topic.size() - 3) == "/H1"; }

// The instance's name in a group: the computer's, and a tag of the base folder for instances on one computer.
std::string NomeInstancia(const std::filesystem::path& baseFolder) {
    std::string name = platform::computer_name();
    for (char& c : name)
        if (c == '/' || c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20) c = '_';
    if (name.empty()) name = "instancia";
    return name.append("-").append(folder_tag(baseFolder));
}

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
    fLideranca.reset();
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
    fGrupo = FConfigIni->ReadString("GrupoCompartilhado", "");
    if (!fGrupo.empty() && !valid_share_group(fGrupo)) {
        TRegisterLog::Log(PackageLogLabel,
                          "[PreStartService] GrupoCompartilhado inválido: \"" + platform::to_valid_utf8(fGrupo) +
                              "\" (um nível de tópico, sem '/', '+' nem '#'); serviço não iniciado",
                          true);
        fGrupo.clear();
        pContinuar = false;
        return;
    }
    fEmGrupo = !fGrupo.empty();
    fStatusTopic = std::string(ServiceStatusTopic);
    if (fEmGrupo) {
        const std::string instancia = NomeInstancia(fBaseFolder);
        fStatusTopic.append("/").append(instancia);
        // Instances on one computer share its name; a session the broker keeps must be each one's own.
        if (settings.persistent_session) settings.client_id.append("-").append(folder_tag(fBaseFolder));
        TRegisterLog::Log(PackageLogLabel,
                          "[PreStartService] grupo compartilhado " + fGrupo + ": instância " + instancia +
                              ", status em " + fStatusTopic,
                          false);
    }
    settings.will_topic = fStatusTopic;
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
    if (fMqttClient->is_connected()) fMqttClient->publish(fStatusTopic, payload, 0, true);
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
        // Leadership lasts one connection: a leader cut off from the broker hands the summaries on.
        fLiderH1->lider = false;
        ++fLiderH1->mandato;
        if (fLideranca) fLideranca->request_stop();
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
    fLideranca.reset();
    try {
        TThPersDadosBrutos::options opts;
        opts.max_retained_rows =
            static_cast<std::size_t>(FConfigIni->ReadInteger("MaxLinhasRetidas", static_cast<int>(opts.max_retained_rows)));
        opts.stop_flush_bound = std::chrono::milliseconds(
            FConfigIni->ReadInteger("EsperaGravacaoMs", static_cast<int>(opts.stop_flush_bound.count())));
        opts.journal = Spool();
        // In a group another instance may hold a newer last value than the one this instance saw last: every
        // value goes to the statement, whose time-stamp guard keeps the newest.
        opts.local_change_filter = !fEmGrupo;
        platform::mqtt_session* sessao = fMqttClient.get();
        fSessaoGrupo.reset();
        if (fEmGrupo) {
            fSessaoGrupo = std::make_unique<shared_subscription_session>(*fMqttClient, fGrupo);
            sessao = fSessaoGrupo.get();
        }
        fThPersDadosBrutos = std::make_unique<TThPersDadosBrutos>(Conn.params(), *sessao, opts);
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
        if (!fEmGrupo) {
            fMqttClient->subscribe(SubscribedTopics);
        } else {
            if (fMqttSettings.persistent_session) {
                // A session the broker kept may hold plain data filters (a run alone, or as the leader): each
                // would bring a second copy of what the group shares out.
                std::vector<std::string> plain(SharedDataTopics.begin(), SharedDataTopics.end());
                plain.push_back(LeaderH1Topic);
                fMqttClient->unsubscribe(plain);
            }
            // Control topics stay plain, so that every instance holds the whole switch state.
            std::vector<std::string> topics{"/IoT/+/PERSISTIRDADOSBRUTOS", std::string(ReloadIgnoreListTopic)};
            for (const auto& t : SharedDataTopics) topics.push_back(share_filter(fGrupo, t));
            fMqttClient->subscribe(topics);
        }
        // Is-alive requests reach the service only through a subscription of their own.
        const std::string isAlive[] = {std::string(IsAliveTopic)};
        fMqttClient->subscribe(isAlive);
        PublishServiceStatus(true);
        if (fEmGrupo) {
            // Summaries stored while the broker was away go out now: another instance may be leading meanwhile.
            if (auto hardware = std::dynamic_pointer_cast<TH1HardwareHandler>(fFirstMQTTHandler.load()))
                hardware->SendPendingSummaries();
            DisputarLideranca();
        }
    } catch (const std::exception& e) {
        StopService();
        TRegisterLog::Log(PackageLogLabel, e.what(), true);
    }
}

void TCncDadosBruto::DisputarLideranca() {
    const std::uint64_t mandato = ++fLiderH1->mandato;
    std::weak_ptr<TH1HardwareHandler> handler = std::dynamic_pointer_cast<TH1HardwareHandler>(fFirstMQTTHandler.load());
    std::weak_ptr<platform::mqtt_client> client = fMqttClient;
    advisory_leadership::callbacks events;
    // On the leadership's thread: the seed is read there, on the connection that holds the lock, never on the
    // thread that delivers messages.
    events.gained = [&loop = fLoop, estado = fLiderH1, mandato, handler, client, grupo = fGrupo](platform::pg_connection& conn) {
        auto seed = TH1HardwareHandler::LoadSeed(conn);
        loop.post([estado, mandato, handler, client, grupo, seed = std::move(seed)] {
            const auto h = handler.lock();
            const auto c = client.lock();
            if (!h || !c || estado->mandato.load() != mandato) return;
            h->Reseed(seed);
            estado->lider = true;
            try {
                const std::string h1[] = {LeaderH1Topic};
                c->subscribe(h1);
                TRegisterLog::Log(PackageLogLabel,
                                  "[Liderança] assumida no grupo " + grupo +
                                      ": esta instância grava o H1 e publica os resumos",
                                  false);
            } catch (const std::exception& e) {
                TRegisterLog::Log(PackageLogLabel, std::string("[Liderança] ") + e.what(), true);
            }
        });
    };
    events.lost = [&loop = fLoop, estado = fLiderH1, mandato, client] {
        loop.post([estado, mandato, client] {
            if (estado->mandato.load() != mandato) return;
            estado->lider = false;
            const auto c = client.lock();
            if (!c || !c->is_connected()) return;
            try {
                const std::string h1[] = {LeaderH1Topic};
                c->unsubscribe(h1);
            } catch (const std::exception& e) {
                TRegisterLog::Log(PackageLogLabel, std::string("[Liderança] ") + e.what(), true);
            }
        });
    };
    fLideranca = std::make_unique<advisory_leadership>(Conn.params(), leadership_key(fGrupo), kIntervaloLideranca,
                                                       std::move(events));
}

void TCncDadosBruto::MqttClientPublishReceived(std::string_view ATopic, std::string_view APayload) {
    // In a group H1 belongs to the leader alone; what still reaches a follower (a kept session, a message in
    // flight while the lead moved) is not this instance's to count or store.
    if (fEmGrupo.load(std::memory_order_relaxed) && !fLiderH1->lider.load(std::memory_order_relaxed) && IsH1Topic(ATopic))
        return;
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
    platform::append_outside_text(line, ATopic);
    line.append(" / ");
    platform::append_outside_text(line, APayload);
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
