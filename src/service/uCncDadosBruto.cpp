/*
 * Persists raw sensor data that arrives over MQTT into a PostgreSQL-style database through a chain
 * of handlers, a persistence thread and an optional disk spool. The constructor reads the settings
 * and leaves the client configured but unconnected. PreStartService loads the configuration, sets
 * up the broker and the shared group, opens the spool and receipts, and opens the database. Each
 * connection rebuilds the persistence thread and the handler chain in StartMQTTHandlers, then
 * subscribes and announces the service. Incoming publishes pass the group filter and the metrics,
 * then go to the chain head kept in the atomic fFirstMQTTHandler; while there is no head they are
 * held in fRetidas and delivered once a chain exists.
 */
#include "service/uCncDadosBruto.h"

#include <mutex>
#include <thread>
#include <utility>

#include "common/loop_timer.h"
#include "common/main_loop.h"
#include "common/uRegisterLog.h"
#include "config/uConfigIni.h"
#include "domain/collector_metrics.h"
#include "handlers/handler_chain.h"
#include "persistence/uDBVersionControl.h"
#include "platform/paths.h"
#include "platform/utf8.h"

namespace dadosbrutos {

namespace {

// Set while a message read by an earlier process goes through the chain: its rows keep its first receive time.
thread_local std::int64_t tRecebidaUs = 0;

// Clock handed to the persistence thread for row timestamps: the current time, or, while
// tRecebidaUs is set, that many microseconds after the system clock's epoch (2'500'000 gives 2.5 s
// after it).
TThPersDadosBrutos::time_point RelogioDasLinhas() {
    using namespace std::chrono;
    if (tRecebidaUs == 0) return system_clock::now();
    return TThPersDadosBrutos::time_point(duration_cast<system_clock::duration>(microseconds(tRecebidaUs)));
}

}  // namespace

// Delegates with the platform's base folder, under which config/conf.json is looked up.
TCncDadosBruto::TCncDadosBruto(main_loop& loop) : TCncDadosBruto(loop, platform::base_folder()) {}

TCncDadosBruto::TCncDadosBruto(main_loop& loop, std::filesystem::path baseFolder)
    : TBasePacoteMqtt(loop, std::string(PackageLogLabel), std::move(baseFolder)), Conn(platform::pg_params{}),
      fGrupo(loop) {
    // The sections must be registered before any load so conf.loadFromFile fills mqttConf and
    // dbConf.
    conf.collection().push_back({"mqtt", &mqttConf});
    conf.collection().push_back({"database", &dbConf});
    conf.filename = fBaseFolder / "config" / "conf.json";
    // The host reads what it needs before the first start (the metrics endpoint, the page's port).
    LerConfiguracoes();
    // The client gets default settings, adjusted for the group, so it is configured before any
    // start; its will payload is the same single '0' that PublishServiceStatus sends for a stopped
    // service.
    platform::mqtt_client::settings unconfigured;
    fGrupo.adjust(unconfigured, fBaseFolder);
    unconfigured.will_payload.assign(1, '0');  // (assigning "0" trips a false -Wrestrict in g++ 12)
    fMqttClient->configure(unconfigured);
    // One tick a second for AcompanharMaquinas; it is only started in PreStartService.
    fTickMaquinas = std::make_unique<loop_timer>(fLoop, std::chrono::seconds(1), [this] { AcompanharMaquinas(); },
                                                 true);
}

// Teardown order: the tick and timer first so nothing calls in, then client events detached, then
// the durability hooks (which capture this) cleared before the chain, the persistence thread and
// the held messages go.
TCncDadosBruto::~TCncDadosBruto() {
    fTickMaquinas.reset();
    FinishTimer();
    DetachClientEvents();
    fGrupo.stop_leading();
    if (fMqttClient->is_connected()) fMqttClient->disconnect();
    fMqttClient->set_durability(nullptr);
    fFirstMQTTHandler.store(nullptr);
    EncerrarThreadPersistencia();
    DescartarRetidas();
}

std::string TCncDadosBruto::Versao() { return std::string(VersaoPrograma); }
bool TCncDadosBruto::Online() { return fMqttClient->is_connected(); }
std::string TCncDadosBruto::GetStrLog() { return TBasePacoteMqtt::GetStrLog(); }
void TCncDadosBruto::ShowConfig() {
    // The notice is shown by the operator page; a host without one has nothing to show.
}

// Help text built with CRLF line ends: the persistence switch topic, then one line for each of the
// seven monitored message kinds.
std::string TCncDadosBruto::Descricao() {
    std::string text = "Serviço para persistir em banco os \"Dados Brutos\" recebidos via MQTT:\r\n"
                       "\r\n"
                       "Para ativar/desativar a persistência:\r\n"
                       "  publicar:  ";
    text.append(topics::of_sensor("sensor", topics::PersistirDadosBrutos))
        .append("  com payload: 1 =>ativar e 0 =>desativar\r\n"
                "\r\n"
                "Os Tópicos que serão monitorados são:");
    using namespace topics;
    for (const auto kind : {H1, Dados, C1, D1, Horimetro, Alarme, Mensagem})
        text.append("\r\n    ").append(every_sensor(kind));
    return text;
}

void TCncDadosBruto::StartService() { TBasePacoteMqtt::StartService(); }

// Each step returns early on failure: no config file or no broker host leaves pContinuar as the
// base set it, an invalid group sets it false, and otherwise AbrirBanco decides it. Spool comes
// before LembrarRecebidas because it creates receipts_.
void TCncDadosBruto::PreStartService(bool& pContinuar) {
    TBasePacoteMqtt::PreStartService(pContinuar);
    fFalhaBanco = false;
    fSemBroker = false;
    // The machines' second, from the first start on (a timer already armed keeps its deadline).
    fTickMaquinas->start();
    if (!CarregarConfiguracao()) return;
    if (!ConfigurarBroker(pContinuar)) return;
    Spool();
    LembrarRecebidas();
    AbrirBanco(pContinuar);
}

// Shared by the constructor and every start, so heartbeat and restart options and the machine
// silence follow the last file read.
void TCncDadosBruto::LerConfiguracoes() {
    fConfiguracoes = read_settings(*FConfigIni, mqttConf, dbConf, fBaseFolder);
    DefinirOpcoes(fConfiguracoes.connection);
    fMaquinas.set_silence(fConfiguracoes.machine_silence);
}

// The error_code overload turns a filesystem error into "absent" instead of an exception. Settings
// are read either way, so defaults apply when the file is missing.
bool TCncDadosBruto::CarregarConfiguracao() {
    std::error_code ec;
    const bool existe = std::filesystem::exists(conf.filename, ec);
    if (existe) conf.loadFromFile();
    LerConfiguracoes();
    if (existe) return true;
    TRegisterLog::Log(PackageLogLabel, "[PreStartService] gere um arquivo de configuração pelo VelmoraRC primeiro",
                      false);
    fSemBroker = true;
    return false;
}

// Returns false without touching pContinuar except when the group is invalid, where the service
// must not start.
bool TCncDadosBruto::ConfigurarBroker(bool& pContinuar) {
    auto& settings = fConfiguracoes.mqtt;
    if (settings.host.empty()) {
        // Nothing to collect from: the database is left alone and the attempt that follows says why it fails.
        TRegisterLog::Log(PackageLogLabel,
                          "[PreStartService] configuração incompleta: preencha broker_hostname (e a seção "
                          "database) em " + conf.filename.string(),
                          true);
        fSemBroker = true;
        // The empty-host settings are still applied so the coming connection attempt fails and
        // logs its own reason.
        fMqttClient->configure(settings);
        return false;
    }
    if (!EntrarNoGrupo()) {
        pContinuar = false;
        return false;
    }
    // Settings come fresh from the file, so the will payload must be set again before the group
    // adjusts them.
    settings.will_payload.assign(1, '0');
    fGrupo.adjust(settings, fBaseFolder);
    fMqttClient->configure(settings);
    // This one line has always carried the class name with an "s"; log readers match on it.
    TRegisterLog::Log("TCncDadosBrutos",
                      "Mqtt configured to " + settings.host + ":" + std::to_string(settings.port) +
                          (settings.use_ssl ? " (using SSL)" : ""),
                      false);
    if (settings.use_ssl && settings.tls_insecure)
        TRegisterLog::Log(PackageLogLabel, "[PreStartService] TLS sem verificação do certificado do broker (TLSInseguro=1): "
                                 "conexão exposta a interceptação",
                          true);
    return true;
}

// An empty group means no group and is accepted; a non-empty one must be a single topic level.
// configure runs in both cases, so leaving a group takes effect too.
bool TCncDadosBruto::EntrarNoGrupo() {
    const std::string& grupo = fConfiguracoes.group;
    if (!grupo.empty() && !valid_share_group(grupo)) {
        TRegisterLog::Log(PackageLogLabel,
                          "[PreStartService] GrupoCompartilhado inválido: \"" + platform::to_valid_utf8(grupo) +
                              "\" (um nível de tópico, sem '/', '+' nem '#'); serviço não iniciado",
                          true);
        return false;
    }
    fGrupo.configure(grupo, fBaseFolder);
    if (fGrupo.in_group())
        TRegisterLog::Log(PackageLogLabel,
                          "[PreStartService] grupo compartilhado " + grupo + ": instância " + fGrupo.instance() +
                              ", status em " + fGrupo.status_topic(),
                          false);
    return true;
}

// Closes first so a restart reconnects with the current parameters. A failed version check stops
// the start but leaves fFalhaBanco false; only an exception (database unreachable or failing) sets
// it.
void TCncDadosBruto::AbrirBanco(bool& pContinuar) {
    Conn.close();
    Conn.set_params(fConfiguracoes.database);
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

// Payload is "1" followed by the computer name, or "0"; published retained at QoS 0 on the group's
// status topic, and only while connected.
void TCncDadosBruto::PublishServiceStatus(bool up) {
    std::string payload(up ? "1" : "0");
    if (up) payload.append(platform::computer_name());
    if (fMqttClient->is_connected()) fMqttClient->publish(fGrupo.status_topic(), payload, 0, true);
}

// A failure to publish the "0" is logged and the stop goes on.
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

// The base runs first for logging and the heartbeat. exchange returns the previous flag, so the
// first connection is not counted as a reconnection. On loss the head is cleared so later
// publishes are held, and a pending seed load is cancelled.
void TCncDadosBruto::MqttClientConnectedStatusChanged(bool AConnected, TTMSMQTTConnectionStatus AStatus) {
    TBasePacoteMqtt::MqttClientConnectedStatusChanged(AConnected, AStatus);
    if (AConnected) {
        if (fJaConectou.exchange(true)) collector().reconnections.inc();
        SubscribeTopics();
    } else {
        fFirstMQTTHandler.store(nullptr);
        if (fLeitorBanco) fLeitorBanco->cancel("SemearH1");
        fGrupo.disconnected();
    }
}

// Terminate asks the thread to end; WaitFor is given the loop so posted work can run while it
// waits.
void TCncDadosBruto::EncerrarThreadPersistencia() {
    if (!fThPersDadosBrutos) return;
    fThPersDadosBrutos->Terminate();
    fThPersDadosBrutos->WaitFor(&fLoop);
    fThPersDadosBrutos.reset();
}

bool TCncDadosBruto::BrokerConectado() const { return fMqttClient->is_connected(); }

// Checks in order and returns the first failing reason; a default-constructed status means ready.
health_status TCncDadosBruto::Prontidao() const {
    if (!BrokerConectado()) return {false, "broker desconectado"};
    if (!TemCadeia()) return {false, "conectado sem cadeia de handlers: nada é gravado"};
    // With the database away, rows are still safe while the spool takes them to disk.
    if (!fBancoConectado && !(fSpool && fSpool->durable()))
        return {false, "banco de dados indisponível e sem spool em disco"};
    // No row reaches the database before its copy on disk: a disk that hangs holds every write back.
    if (collector().spool_behind.value() != 0)
        return {false, "disco do spool não grava a tempo: gravação no banco retida"};
    return {};
}

// Only the first call can act, since the flag is set even when there are no receipts; a failure is
// logged and the start continues.
void TCncDadosBruto::LembrarRecebidas() {
    if (std::exchange(fRecebidasLembradas, true) || !receipts_) return;
    try {
        fMqttClient->remember_taken(receipts_->remembered());
    } catch (const std::exception& e) {
        TRegisterLog::Log(PackageLogLabel, std::string("[PreStartService] ") + e.what(), true);
    }
}

// Built once, only when a journal is configured. The receipts keeper uses the session client id,
// and journal entries left by an earlier process go to RetomarEntrada before any new message.
spool* TCncDadosBruto::Spool() {
    if (!fSpool && fConfiguracoes.journal) {
        spool::options o = *fConfiguracoes.journal;
        receipts_ = std::make_unique<receipt_keeper>(o.folder, fMqttClient->session_client_id(),
                                                     fConfiguracoes.ack_after_sync);
        receipts_->wire(o);
        o.resync_unsynced = fConfiguracoes.ack_after_sync;  // acknowledged once synced: a failed sync writes again
        // Gauges feed the metrics; the oldest stamp reads 0 when nothing is unreleased.
        o.on_gauges = [](const spool::gauges& g) {
            auto& c = collector();
            c.spool_records.set(static_cast<std::int64_t>(g.unreleased_records));
            c.spool_bytes.set(static_cast<std::int64_t>(g.disk_bytes));
            c.spool_oldest(g.unreleased_records > 0 ? g.oldest_unreleased_stamp_us : 0);
        };
        fSpool = std::make_unique<spool>(std::move(o));
        RetomarEntrada(receipts_->open(*fSpool));
        // Messages held for the chain have made no rows yet: no point covers them until they are handled.
        fMqttClient->set_durability(receipts_->durability_hooks([this]() -> std::optional<std::uint64_t> {
                                        if (!fRetidas.empty()) return std::nullopt;
                                        return fSpool->next_seq();
                                    }),
                                    &collector().early_acks);
    }
    return fSpool.get();
}

// Any earlier persistence thread is ended before a new one is built. On an exception the head
// stays null, which makes SubscribeTopics disconnect and retry.
void TCncDadosBruto::StartMQTTHandlers() {
    EncerrarThreadPersistencia();
    fGrupo.stop_leading();
    try {
        TThPersDadosBrutos::options opts = fConfiguracoes.persistence;
        opts.journal = Spool();
        if (receipts_)
            opts.commit_gate = [k = receipts_.get()](std::uint64_t end, auto deadline) {
                return k->wait_committable(end, deadline);
            };
        opts.on_database = [this](bool up) { fBancoConectado.store(up, std::memory_order_relaxed); };
        // In a group another instance may hold a newer last value than the one this instance saw last: every
        // value goes to the statement, whose time-stamp guard keeps the newest.
        opts.local_change_filter = fGrupo.filters_unchanged_values();
        fSessaoGrupo = fGrupo.data_session(*fMqttClient);
        // A group data session, when the group provides one, replaces the client as the
        // persistence thread's session.
        platform::mqtt_session& sessao = fSessaoGrupo ? *fSessaoGrupo : *fMqttClient;
        fThPersDadosBrutos = std::make_unique<TThPersDadosBrutos>(Conn.params(), sessao, opts, RelogioDasLinhas);
        // No connection for the chain: what the handlers read goes through the database worker.
        auto head = build_handler_chain(nullptr, fThPersDadosBrutos.get(), *fMqttClient, fBaseFolder);
        if (auto hardware = std::dynamic_pointer_cast<TH1HardwareHandler>(head)) LigarAoLeitorDoBanco(hardware);
        // The head is published only once fully built, then held messages go through it before new
        // ones are counted as handled.
        fFirstMQTTHandler.store(std::move(head));
        TRegisterLog::Log(PackageLogLabel, "[StartMQTTHandlers] Iniciado com sucesso!", false);
        EntregarRetidas();
    } catch (const std::exception& e) {
        TRegisterLog::Log(PackageLogLabel, std::string("[StartMQTTHandlers] ") + e.what(), true);
    }
}

// One database worker, created once and given the current parameters on later calls. Jobs keep a
// weak_ptr so a released chain is neither kept alive nor touched; results are posted to the main
// loop, where the handler is used.
void TCncDadosBruto::LigarAoLeitorDoBanco(const std::shared_ptr<TH1HardwareHandler>& hardware) {
    if (!fLeitorBanco) {
        fLeitorBanco = std::make_unique<db_worker>(Conn.params());
    } else {
        fLeitorBanco->set_params(Conn.params());
    }
    std::weak_ptr<TH1HardwareHandler> handler = hardware;
    main_loop& loop = fLoop;
    // Returning true ends the job; false after a failed open, with avisado kept across attempts so
    // the warning is logged only once.
    fLeitorBanco->submit("SemearH1", [&loop, handler, avisado = false](platform::pg_connection& conn) mutable {
        if (handler.expired()) return true;
        try {
            conn.open();  // said once, then quietly until the database answers
        } catch (const std::exception& e) {
            if (!std::exchange(avisado, true))
                TRegisterLog::Log(PackageLogLabel,
                                  std::string("Sensores de hardware não carregados (os resumos seguem sem o último "
                                              "estado gravado até o banco responder): ") + e.what(),
                                  true);
            return false;
        }
        auto seed = TH1HardwareHandler::LoadSeed(conn);
        loop.post([handler, seed = std::move(seed)] {
            if (auto h = handler.lock()) h->ApplySeed(seed);
        });
        return true;
    });
    // Each reload request submits a job; a missing ignore list returns false like a failed open.
    hardware->DelegateReload([&loop, handler, &worker = *fLeitorBanco] {
        worker.submit("RecarregarIgnorados", [&loop, handler](platform::pg_connection& conn) {
            if (handler.expired()) return true;
            auto ignored = TH1HardwareHandler::LoadIgnoreList(conn);
            if (!ignored) return false;
            loop.post([handler, ignored = std::move(*ignored)] {
                if (auto h = handler.lock()) h->ApplyIgnoreList(ignored);
            });
            return true;
        });
    });
}

// Handlers start before any subscription so the first messages find a chain.
void TCncDadosBruto::SubscribeTopics() {
    StartMQTTHandlers();
    if (!TemCadeia()) {
        // Announcing without a chain would drop every message unseen: leave and try again in 5 s.
        TRegisterLog::Log(PackageLogLabel, "[StartMQTTHandlers] sem cadeia de handlers: nova conexão em 5 s", true);
        fMqttClient->disconnect();
        return;
    }
    try {
        // Group subscriptions follow whether the session is persistent; then the status "1" is
        // published and the group is told of the connection with the chain head.
        fGrupo.subscribe(*fMqttClient, fMqttClient->current_settings().persistent_session);
        // Is-alive requests reach the service only through a subscription of their own.
        const std::string isAlive[] = {std::string(IsAliveTopic)};
        fMqttClient->subscribe(isAlive);
        PublishServiceStatus(true);
        fGrupo.connected(*fMqttClient, fFirstMQTTHandler.load(), Conn.params());
    } catch (const std::exception& e) {
        // A failure here stops the whole service and is logged afterwards.
        StopService();
        TRegisterLog::Log(PackageLogLabel, e.what(), true);
    }
}

// Messages the group rejects are dropped before metrics or machine tracking see them.
void TCncDadosBruto::MqttClientPublishReceived(std::string_view ATopic, std::string_view APayload) {
    if (!fGrupo.accepts(ATopic)) return;
    const message_kind kind = collector().on_message(ATopic);
    fMaquinas.on_message(ATopic, kind);
    TBasePacoteMqtt::MqttClientPublishReceived(ATopic, APayload);
    // A copy of the head keeps the whole chain alive for this call, whichever thread releases it meanwhile.
    const auto head = fFirstMQTTHandler.load();
    // Without a chain the message is held, not lost.
    if (!head) return Reter(kind, ATopic, APayload);
    Entregar(*head, kind, ATopic, APayload);
}

// A message no handler takes is counted as unhandled and logged, with topic and payload passed
// through append_outside_text.
void TCncDadosBruto::Entregar(IMQTTReqHandler& head, message_kind kind, std::string_view ATopic,
                              std::string_view APayload) {
    if (head.handle(ATopic, APayload)) return;
    collector().unhandled(kind, discard_reason::nao_tratado);
    std::string line = "Tópico ou payload desconhecido: ";
    platform::append_outside_text(line, ATopic);
    line.append(" / ");
    platform::append_outside_text(line, APayload);
    TRegisterLog::Log(PackageLogLabel, line, false);
}

// Oversize publishes still count as heard for machine tracking before being recorded as discarded.
void TCncDadosBruto::MqttClientPayloadGrande(std::string_view ATopic, std::size_t ABytes) {
    if (!fGrupo.accepts(ATopic)) return;
    const message_kind kind = collector().on_message(ATopic);
    fMaquinas.on_message(ATopic, kind);  // refused, but heard
    collector().unhandled(kind, discard_reason::payload_grande);
    TBasePacoteMqtt::MqttClientPayloadGrande(ATopic, ABytes);
}

// Held messages are bounded at 64 MiB of topic plus payload: with 60 MiB held, a 5 MiB message
// gives 65 > 64 and is discarded and counted instead.
void TCncDadosBruto::Reter(message_kind kind, std::string_view ATopic, std::string_view APayload,
                           std::int64_t recebidaUs) {
    // The broker took them as delivered: held in memory like the batches before them, up to a bound.
    constexpr std::size_t limite = 64u << 20;
    const std::size_t bytes = ATopic.size() + APayload.size();
    if (fBytesRetidos + bytes > limite) {
        collector().unhandled(kind, discard_reason::sem_cadeia);
        SemCadeia();
        return;
    }
    fBytesRetidos += bytes;
    fRetidas.push_back({kind, std::string(ATopic), std::string(APayload), recebidaUs});
}

// Journal entries are handled as on arrival and keep their original receive stamp.
void TCncDadosBruto::RetomarEntrada(std::vector<receive_journal::entry> left) {
    std::size_t retomadas = 0;
    for (auto& m : left) {
        // As on arrival, but for the is-alive answer: that question is long gone.
        if (m.topic == IsAliveTopic || !fGrupo.accepts(m.topic)) continue;
        const message_kind kind = collector().on_message(m.topic);
        fMaquinas.on_message(m.topic, kind);
        Reter(kind, m.topic, m.payload, m.stamp_us);
        ++retomadas;
    }
    collector().resumed.inc(retomadas);
    if (retomadas > 0)
        TRegisterLog::Log(PackageLogLabel,
                          "[PreStartService] " + std::to_string(retomadas) +
                              " mensagem(ns) QoS 0 lida(s) antes da última parada e ainda não gravada(s) no spool: "
                              "entregue(s) à cadeia antes das novas",
                          false);
}

// The held list is swapped out and its byte count reset before delivery, so anything held
// meanwhile starts a fresh list.
void TCncDadosBruto::EntregarRetidas() {
    const auto head = fFirstMQTTHandler.load();
    if (!head || fRetidas.empty()) return;
    auto retidas = std::exchange(fRetidas, {});
    fBytesRetidos = 0;
    // Sets tRecebidaUs for one delivery and clears it even if Entregar throws, so later rows use
    // the current time.
    struct recebida_em {
        explicit recebida_em(std::int64_t us) { tRecebidaUs = us; }
        ~recebida_em() { tRecebidaUs = 0; }
    };
    for (const auto& m : retidas) {
        const recebida_em quando(m.recebidaUs);
        Entregar(*head, m.kind, m.topico, m.payload);
    }
    // With nothing held the durability hook can again report a point.
    fMqttClient->durability_point_changed();
}

void TCncDadosBruto::DescartarRetidas() {
    for (const auto& m : fRetidas) {
        collector().unhandled(m.kind, discard_reason::sem_cadeia);
        SemCadeia();
    }
    fRetidas.clear();
    fBytesRetidos = 0;
    fMqttClient->durability_point_changed();
}

// Gives the machine tracker the persistence thread and, when the head is the hardware handler,
// that handler.
void TCncDadosBruto::AcompanharMaquinas() {
    const auto head = fFirstMQTTHandler.load();
    fMaquinas.tick({fThPersDadosBrutos.get(), dynamic_cast<const TH1HardwareHandler*>(head.get())});
}

// Each call counts one discarded message; a log line is written only when a minute has passed
// since the last one, and it reports and resets the count, so three discards within that minute
// show up together in the next line.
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

// The host's entry point: one collector bound to the given loop.
std::unique_ptr<TCncDadosBruto> Factory(main_loop& loop) { return std::make_unique<TCncDadosBruto>(loop); }

}  // namespace dadosbrutos
