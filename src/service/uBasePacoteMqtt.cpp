/*
 * Builds the MQTT side of a package on an owned mqtt_client: it routes the client's status,
 * message, oversize and refused-subscription events into the package and drives reconnection
 * through the inherited timer. A connected status starts a heartbeat that publishes to a topic of
 * this process and expects the message back. One silence of three intervals resubscribes
 * everything, and a second such silence drops the connection. A lost connection or an unavailable
 * server leads to a restart limited to one per minute, by a configured command, a service-manager
 * exit or a systemd restart script. Repeated losses right after acceptance lengthen the
 * reconnection pause instead. Stopping detaches the handlers in an order that still delivers what
 * had already arrived.
 */
#include "service/uBasePacoteMqtt.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "common/main_loop.h"
#include "common/uRegisterLog.h"
#include "common/loop_timer.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/utf8.h"
#include "domain/collector_metrics.h"

namespace dadosbrutos {

namespace {

// Wraps the text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen), so a'b becomes 'a'\''b'.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// The reconnection timer's pause; a connection lost within kJanelaTomada of its acceptance kPerdasTomada times in a
// row is taken for a session taken over.
constexpr std::chrono::seconds kIntervaloReconexao{5};
constexpr std::chrono::seconds kJanelaTomada{5};
constexpr int kPerdasTomada = 3;

}  // namespace

// Ticks that come before the first connection do nothing, because Batimento returns at once while
// fTopicoBatimento is empty.
TBasePacoteMqtt::TBasePacoteMqtt(main_loop& loop, std::string pClassName, std::filesystem::path baseFolder)
    : TBasePacote(loop, std::move(pClassName), std::move(baseFolder)),
      fMqttClient(std::make_shared<platform::mqtt_client>(loop)) {
    fMqttClient->set_redelivery_counter(&collector().redeliveries);
    fMqttClient->set_resend_counter(&collector().resends_taken);
    fReassinar = std::make_unique<loop_timer>(fLoop, std::chrono::seconds(5), [this] { ReassinarRecusadas(); }, false);
    fTimerBatimento = std::make_unique<loop_timer>(fLoop, fIntervaloBatimento, [this] { Batimento(); }, true);
    AttachClientEvents();
}

// FinishTimer runs first, as the base requires. The handlers are detached next so that no client
// event reaches a half-destroyed object, and the two local timers go last.
TBasePacoteMqtt::~TBasePacoteMqtt() {
    FinishTimer();
    DetachClientEvents();
    fTimerBatimento.reset();
    fReassinar.reset();
}

void TBasePacoteMqtt::DefinirOpcoes(options o) {
    // The options are read under this same lock by IniciarBatimento and ExecutarBatReinicio.
    std::lock_guard lock(fReinicioMutex);
    fOpcoes = std::move(o);
}

void TBasePacoteMqtt::AttachClientEvents() {
    fMqttClient->set_status_handler(
        [this](bool connected, TTMSMQTTConnectionStatus status) { MqttClientConnectedStatusChanged(connected, status); });
    fMqttClient->set_publish_handler([this](std::string_view topic, std::string_view payload) {
        // Heartbeat echoes are consumed here and never reach MqttClientPublishReceived or its
        // overrides.
        if (BatimentoRecebido(topic)) return;
        MqttClientPublishReceived(topic, payload);
    });
    fMqttClient->set_oversize_handler(
        [this](std::string_view topic, std::size_t bytes) { MqttClientPayloadGrande(topic, bytes); });
    fMqttClient->set_refused_handler([this](const std::vector<std::string>& filtros) { AssinaturasRecusadas(filtros); });
}

void TBasePacoteMqtt::DetachClientEvents() {
    fMqttClient->set_status_handler({});
    fMqttClient->set_publish_handler({});
    fMqttClient->set_oversize_handler({});
    fMqttClient->set_refused_handler({});
}

void TBasePacoteMqtt::StartService() {
    FForcarParada = false;
    FTimer->stop();
    if (fMqttClient->is_connected()) return;
    // A stop detached the status event; a new start must handle statuses exactly like the first one.
    AttachClientEvents();
    bool continuar = true;
    PreStartService(continuar);
    if (continuar) ConectarComServico(nullptr);
}

// A connect failure is logged and swallowed, so a timer tick never throws into the main loop.
void TBasePacoteMqtt::ConectarComServico(TTimerThread*) {
    FForcarParada = false;
    FTimer->stop();
    try {
        if (!fMqttClient->is_connected()) fMqttClient->connect();
    } catch (const std::exception& e) {
        TRegisterLog::Log(fClassName, std::string("[ConectarComServico] ") + e.what(), true);
    }
}

void TBasePacoteMqtt::StopService() {
    FForcarParada = true;
    FTimer->stop();
    DesconectarDoServico();
}

// The order matters: the status and refused handlers go before disconnect, while the publish
// handler stays until what was received has been delivered.
void TBasePacoteMqtt::DesconectarDoServico() {
    FForcarParada = true;
    FTimer->stop();
    PararBatimento();
    // The status that the requested disconnection causes is not handled. Also an attempt still waiting for its
    // broker: a stop does not wait out the attempt's time.
    fMqttClient->set_status_handler({});
    fMqttClient->set_refused_handler({});
    fMqttClient->disconnect();
    // What arrived up to the end goes to the handlers before they are detached: the broker counts it delivered.
    try {
        fLoop.invoke([this] { fMqttClient->deliver_received(); });
    } catch (const main_loop::loop_stopped&) {
        // No loop to deliver on: the process is ending without one.
    }
    fMqttClient->set_publish_handler({});
    collector().broker_connected.set(0);
}

// Drops a live connection so that the start is a fresh one. It then waits up to FAguardarConexao
// ms (3000 by default) for the connected status to set FEventConnected.
bool TBasePacoteMqtt::StartServiceWithTimeout() {
    if (fMqttClient->is_connected()) fMqttClient->disconnect();
    StartService();
    return FEventConnected.wait_for(std::chrono::milliseconds(FAguardarConexao));
}

bool TBasePacoteMqtt::Online() { return fMqttClient->is_connected(); }

// Connecting, reconnecting and connected stop the reconnection timer and are announced. Connected
// also stamps the time, starts the heartbeat, runs PosStartService and signals the waiting start.
// Any other status logs its reason, counts quick losses, chooses the pause and restarts the timer.
void TBasePacoteMqtt::MqttClientConnectedStatusChanged(bool, TTMSMQTTConnectionStatus AStatus) {
    using S = TTMSMQTTConnectionStatus;
    collector().broker_connected.set(AStatus == S::csConnected ? 1 : 0);
    if (AStatus != S::csConnected) PararBatimento();
    if (AStatus == S::csConnecting || AStatus == S::csReconnecting || AStatus == S::csConnected) {
        FTimer->stop();
        RaiseStateChanged();
        TRegisterLog::Log(fClassName, GetStatusMessage(AStatus), false);
        if (AStatus == S::csConnected) {
            fConectadoEm = std::chrono::steady_clock::now();
            IniciarBatimento();
            PosStartService();
            FEventConnected.set();
        }
        return;
    }
    if (AStatus == S::csConnectionRejected_ServerUnavailable || AStatus == S::csConnectionLost)
        LogarMotivo(fMqttClient->last_error());
    if (AStatus == S::csConnectionLost) ConexaoPerdida();
    if (fPausaTomada.count() > 0 && AStatus == S::csConnectionLost) {
        // Taken over: a restart would change nothing; the next attempt waits longer each time.
        FTimer->set_interval(fPausaTomada);
    } else {
        FTimer->set_interval(kIntervaloReconexao);
        const std::string text = GetStatusMessage(AStatus);
        TRegisterLog::Log(fClassName, text, true);
    }
    // FForcarParada is set only by a requested stop, so only a stop keeps the timer from
    // reconnecting.
    if (!FForcarParada) FTimer->start();
    RaiseStateChanged();
}

// A loss 5 s or more after acceptance, or with no acceptance yet, resets the count and the pause.
// Losses within 5 s are counted, and the third in a row sets the pause to 5 s. Each further one
// doubles it to 10, 20 and 40 s, then caps it at 60 s.
void TBasePacoteMqtt::ConexaoPerdida() {
    const auto agora = std::chrono::steady_clock::now();
    if (fConectadoEm == std::chrono::steady_clock::time_point{} || agora - fConectadoEm >= kJanelaTomada) {
        fPerdasLogoAposAceitar = 0;
        fPausaTomada = std::chrono::seconds(0);
        return;
    }
    if (++fPerdasLogoAposAceitar < kPerdasTomada) return;
    if (fPausaTomada.count() == 0) {
        TRegisterLog::Log(fClassName,
                          "[ConectarComServico] O broker encerrou a conexão logo depois de aceitá-la " +
                              std::to_string(fPerdasLogoAposAceitar) +
                              " vezes seguidas: provavelmente outro cliente conecta com o mesmo client id (" +
                              fMqttClient->session_client_id() +
                              ") e toma a sessão; novas tentativas com pausa crescente, de 5 s a 60 s",
                          true);
        fPausaTomada = std::chrono::seconds(5);
    } else {
        fPausaTomada = std::min(fPausaTomada * 2, std::chrono::seconds(60));
    }
}

// Refused filters are kept once each in fRecusadas. LogarMotivo keeps a filter refused again and
// again from being logged more than once a minute.
void TBasePacoteMqtt::AssinaturasRecusadas(const std::vector<std::string>& filtros) {
    for (const auto& filtro : filtros) {
        LogarMotivo("Assinatura recusada pelo broker: " + filtro + "; nova tentativa em 5 s");
        if (std::find(fRecusadas.begin(), fRecusadas.end(), filtro) == fRecusadas.end()) fRecusadas.push_back(filtro);
    }
    fReassinar->start();
}

void TBasePacoteMqtt::ReassinarRecusadas() {
    std::vector<std::string> filtros;
    // The list is emptied first, so filters that this subscribe gets refused again are collected
    // afresh by AssinaturasRecusadas.
    filtros.swap(fRecusadas);
    if (filtros.empty() || !fMqttClient->is_connected()) return;  // a new connection subscribes everything anyway
    try {
        fMqttClient->subscribe(filtros);
    } catch (const std::exception& e) {
        TRegisterLog::Log(fClassName, std::string("[ReassinarRecusadas] ") + e.what(), true);
    }
}

void TBasePacoteMqtt::IniciarBatimento() {
    {
        std::lock_guard lock(fReinicioMutex);
        // The interval is copied at each connection, so options set by DefinirOpcoes apply from
        // the next connection on.
        fIntervaloBatimento = fOpcoes.heartbeat;
    }
    // A topic of this process's own: a random token, not the session's client id, so that another client that
    // took over the session (and its queued messages) does not answer for this one.
    fTopicoBatimento = topics::heartbeat_topic(fMqttClient->client_id());
    fUltimoBatimento = std::chrono::steady_clock::now();
    // Cleared to put the watchdog in its first stage: the next long silence resubscribes before it
    // disconnects.
    fReassinadoEm = {};
    try {
        const std::string filtro[] = {fTopicoBatimento};
        fMqttClient->subscribe(filtro);
    } catch (const std::exception& e) {
        TRegisterLog::Log(fClassName, std::string("[Batimento] ") + e.what(), true);
    }
    fTimerBatimento->set_interval(fIntervaloBatimento);
    fTimerBatimento->start();
}

void TBasePacoteMqtt::PararBatimento() { fTimerBatimento->stop(); }

// Counts the echo, refreshes the time it was last seen and leaves the second stage if the echo
// returned after a resubscription.
bool TBasePacoteMqtt::BatimentoRecebido(std::string_view ATopic) {
    if (ATopic.size() != fTopicoBatimento.size() || ATopic != fTopicoBatimento) return false;
    collector().on_message(ATopic);
    fUltimoBatimento = std::chrono::steady_clock::now();
    if (fReassinadoEm != std::chrono::steady_clock::time_point{}) {
        fReassinadoEm = {};
        TRegisterLog::Log(fClassName, "[Batimento] batimento próprio voltou depois de refazer as assinaturas", false);
    }
    return true;
}

// The limit is three intervals, so an interval of 10 s gives 30 s. With no echo for 30 s
// everything is resubscribed and stamped. With still no echo 30 s after that, the connection is
// dropped. The counter is published on every tick that does not disconnect, including the tick
// that resubscribes.
void TBasePacoteMqtt::Batimento() {
    if (!fMqttClient->is_connected() || fTopicoBatimento.empty()) return;
    using clock = std::chrono::steady_clock;
    const auto agora = clock::now();
    const auto limite = 3 * fIntervaloBatimento;
    const std::string segundos = std::to_string(limite.count());
    try {
        if (fReassinadoEm == clock::time_point{}) {
            if (agora - fUltimoBatimento >= limite) {
                // The broker kept the connection but delivers nothing: subscriptions lost on its side.
                TRegisterLog::Log(fClassName, "[Batimento] Batimento próprio não voltou em " + segundos +
                                                  " s: assinaturas refeitas", true);
                collector().watchdog_recoveries.inc();
                fReassinadoEm = agora;
                fMqttClient->resubscribe_all();
            }
        } else if (agora - fReassinadoEm >= limite) {
            TRegisterLog::Log(fClassName, "[Batimento] Batimento próprio não voltou em " + segundos +
                                              " s depois de refazer as assinaturas: conexão refeita", true);
            collector().watchdog_recoveries.inc();
            fReassinadoEm = {};
            PararBatimento();
            // A requested disconnection: its status starts the reconnection timer, without the restart that a lost
            // connection brings.
            fMqttClient->disconnect();
            return;
        }
        fMqttClient->publish(fTopicoBatimento, std::to_string(++fBatimentos), 0, false);
    } catch (const std::exception& e) {
        TRegisterLog::Log(fClassName, std::string("[Batimento] ") + e.what(), true);
    }
}

// Empty reasons are ignored. Entries older than a minute are pruned, and a repeated reason keeps
// its first stamp, so a reason that recurs every 5 s is logged once a minute.
void TBasePacoteMqtt::LogarMotivo(const std::string& motivo) {
    if (motivo.empty()) return;
    const auto agora = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(fReinicioMutex);
        std::erase_if(fMotivosLogados, [&](const auto& m) { return agora - m.second >= std::chrono::minutes(1); });
        if (!fMotivosLogados.emplace(motivo, agora).second) return;  // said within the last minute
    }
    TRegisterLog::Log(fClassName, "[ConectarComServico] " + motivo, true);
}

// For an unavailable server and a lost connection it logs the status itself, runs the restart and
// returns an empty text.
std::string TBasePacoteMqtt::GetStatusMessage(TTMSMQTTConnectionStatus AStatus) {
    using S = TTMSMQTTConnectionStatus;
    TRegisterLog::Log(fClassName, "[GetStatusMessage] mudança de status:", false);
    switch (AStatus) {
        case S::csNotConnected: return "(MQTT) Não conectado.";
        case S::csConnectionRejected_InvalidProtocolVersion:
            return "(MQTT) Conexão rejeitada: Versão de protocolo inválida.";
        case S::csConnectionRejected_InvalidIdentifier: return "(MQTT) Conexão rejeitada: Identificação inválida.";
        case S::csConnectionRejected_ServerUnavailable:
            TRegisterLog::Log(fClassName, "[GetStatusMessage] (MQTT) Conexão rejeitada: Servidor indisponível...", true);
            ExecutarBatReinicio();
            return {};
        case S::csConnectionRejected_InvalidCredentials: return "(MQTT) Conexão rejeitada: Credenciais inválidas.";
        case S::csConnectionRejected_ClientNotAuthorized: return "(MQTT) Conexão rejeitada: Cliente não autorizado.";
        case S::csConnectionLost:
            TRegisterLog::Log(fClassName, "[GetStatusMessage] (MQTT) Conexão perdida, reniciando...", true);
            ExecutarBatReinicio();
            return {};
        case S::csConnecting: return "(MQTT) Conectando...";
        case S::csReconnecting: return "(MQTT) Reconectando...";
        case S::csConnected: return "(MQTT) Conectado.";
    }
    return {};
}

// Allows at most one restart a minute. A process restart also waits until a minute has passed
// since fInicio. The postponement notice is logged once per stretch of refusals and rearmed after
// a permitted restart.
bool TBasePacoteMqtt::ReinicioPermitido(bool reiniciaProcesso) {
    constexpr auto intervalo = std::chrono::minutes(1);
    const auto agora = std::chrono::steady_clock::now();
    std::lock_guard lock(fReinicioMutex);
    const bool cedo = (fUltimoReinicio != std::chrono::steady_clock::time_point{} && agora - fUltimoReinicio < intervalo) ||
                      (reiniciaProcesso && agora - fInicio < intervalo);
    if (cedo) {
        if (!fReinicioAdiadoAvisado)
            TRegisterLog::Log(fClassName, "[GetStatusMessage] reinício adiado (no máximo um por minuto); nova "
                                          "tentativa de conexão a cada 5 s", false);
        fReinicioAdiadoAvisado = true;
        return false;
    }
    fUltimoReinicio = agora;
    fReinicioAdiadoAvisado = false;
    return true;
}

// Tries three paths in order: a configured command, which is only rate-limited; a service-manager
// exit; a restart script. Errors are logged and swallowed, so the status handler never throws from
// here.
void TBasePacoteMqtt::ExecutarBatReinicio() {
    try {
        const std::string custom = [this] {
            std::lock_guard lock(fReinicioMutex);
            return fOpcoes.restart_command;
        }();
        if (!custom.empty()) {
            if (ReinicioPermitido(false)) {
                collector().restarts.inc();
                platform::run_detached({"/bin/sh", "-c", custom});
            }
            return;
        }
        if (!ReinicioPermitido(true)) return;
        collector().restarts.inc();
        // Under the service manager the process ends for a restart (a failure status, Restart=on-failure): no
        // privilege needed, and what is queued is written first, as in any stop.
        if (const char* id = std::getenv("INVOCATION_ID"); id && *id && fServicoGerenciado) {
            TRegisterLog::Log(fClassName, "[GetStatusMessage] reinício pelo gerenciador de serviços", true);
            platform::request_restart();
            return;
        }
        // Restart of the installed service through a script in a private folder. systemd ends the running
        // service with SIGTERM, whose handling stops the package first, so what is queued is written before it
        // goes. Without an installed service there is nothing to restart: the reconnection timer keeps trying.
        const auto folder = platform::make_private_folder("dadosbrutos-reinicio-");
        const auto script = folder / "reiniciar.sh";
        {
            std::ofstream out(script, std::ios::binary | std::ios::trunc);
            // The unit is restarted only when systemd runs and knows the unit. --no-block keeps
            // systemctl from waiting for the stop that ends this process, and the script then
            // deletes its own folder.
            out << "#!/bin/sh\n"
                << "if [ -d /run/systemd/system ] && systemctl cat TarvoDadosBrutosSvc.service >/dev/null 2>&1; then\n"
                << "  systemctl --no-block restart TarvoDadosBrutosSvc.service\n"
                << "fi\n"
                << "rm -rf " << shell_quote(folder.string()) << "\n";
            if (!out) throw std::runtime_error("Não foi possível gravar " + script.string());
        }
        // Owner-only read, write and execute, so that run_detached can run the script directly.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        platform::run_detached({script.string()});
    } catch (const std::exception& e) {
        TRegisterLog::Log(std::string("Erro executando bat: ") + e.what(), clBlack);
    }
}

void TBasePacoteMqtt::MqttClientPayloadGrande(std::string_view ATopic, std::size_t ABytes) {
    std::string line = "Mensagem MQTT grande demais recusada: ";
    // The topic comes from the broker and is appended through append_outside_text rather than
    // directly.
    platform::append_outside_text(line, ATopic);
    line.append(" (")
        .append(std::to_string(ABytes))
        .append(" bytes; MaxBytesMensagem ")
        .append(std::to_string(fMqttClient->current_settings().max_message_bytes))
        .append(")");
    TRegisterLog::Log(fClassName, line, true);
}

void TBasePacoteMqtt::MqttClientPublishReceived(std::string_view ATopic, std::string_view) {
    // The base answers only the is-alive probe and ignores the payload.
    if (ATopic == IsAliveTopic) {
        try {
            fMqttClient->publish(IsAliveResponseTopic, "ISALIVE|YES", 0, false);
        } catch (const std::exception& e) {
            TRegisterLog::Log(fClassName, std::string("[MqttClientPublishReceived] ") + e.what(), true);
        }
    }
}

}  // namespace dadosbrutos
