/*
 * Owns the package, the log register and the operator page, wires the page's actions and machine
 * feed to them, and runs a worker that keeps the page fresh. Start, stop and exit run through
 * NoLaco on the main loop, one at a time, and answer 503 once closing begins. Install and
 * uninstall run this executable as a child on the calling thread. The worker wakes at the earlier
 * of the 250 ms idle update and the 1 s flow sample.
 */
#include "ui/uMainForm.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <future>
#include <system_error>

#include "common/main_loop.h"
#include "common/uRegisterLog.h"
#include "config/uMQTTCfgFormData.h"
#include "domain/collector_metrics.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/thread_name.h"
#include "service/uCncDadosBruto.h"
#include "service/uFuncoesReadParams.h"
#include "ui/machines_json.h"
#include "ui/page_mirror.h"
#include "ui/uConfigDadosBruto.h"

namespace dadosbrutos {

namespace {

constexpr std::string_view Label = "TFMMain";
constexpr auto idle_update_interval = std::chrono::milliseconds(250);
constexpr auto status_timer_interval = std::chrono::milliseconds(2000);
constexpr auto flow_sample_interval = std::chrono::seconds(1);
// Bound for an install or uninstall child; past it the outcome is marked timed out and the action
// fails.
constexpr auto installer_bound = std::chrono::seconds(120);
// Rows of one machines event: a plant where every machine talks every second refreshes them in turn.
constexpr std::size_t machines_per_event = 2000;

// 503 once closing has begun or the loop runs no more tasks; 409 for an action the state forbids
// or one that arrives while another runs.
const action_result ending_reply{503, "O programa está sendo encerrado."};
const action_result not_enabled_reply{409, "Ação indisponível no estado atual."};
const action_result busy_reply{409, "Aguarde: outra ação está em andamento."};

// The output of a child as one log line: its lines joined, blanks at the ends dropped.
std::string one_line(std::string_view text) {
    // Consecutive breaks collapse into one separator, and breaks before any text add none:
    // "\r\nab\r\n\r\ncd\n" gives "ab | cd".
    std::string out;
    bool pending_break = false;
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            pending_break = !out.empty();
            continue;
        }
        if (pending_break) {
            out += " | ";
            pending_break = false;
        }
        out += c;
    }
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    return out;
}

}  // namespace

bool status_timer_enabled(std::span<const std::string> params) {
    if (params.empty()) return false;
    std::string_view p = params.front();
    while (!p.empty() && std::isspace(static_cast<unsigned char>(p.front()))) p.remove_prefix(1);
    while (!p.empty() && std::isspace(static_cast<unsigned char>(p.back()))) p.remove_suffix(1);
    static constexpr std::string_view cfg = "CFG";
    // The size check comes first, so equal never reads past the literal; " cfg " passes, while
    // "CFGX" and an empty list do not.
    return p.size() == cfg.size() && std::equal(p.begin(), p.end(), cfg.begin(), [](char a, char b) {
               return std::toupper(static_cast<unsigned char>(a)) == b;
           });
}

TFMMain::TFMMain(main_loop& loop, options o)
    : fLoop(loop),
      fOpcoes(std::move(o)),
      fCaption(std::string(CaptionFMMain) + std::string(VersaoPrograma)),
      fReLog(std::make_shared<page_mirror>()) {
    fPacote = std::make_unique<TCncDadosBruto>(fLoop, fOpcoes.baseFolder);

    TRegisterLog::i();
    TRegisterLog::SetProperties(fOpcoes.logtela ? fReLog : nullptr, fOpcoes.baseFolder / "Log", "DadosBrutos", 30);

    page_texts texts;
    texts.caption = fCaption;
    texts.aviso_caption = std::string(TfConfigDadosBruto::Caption);
    texts.aviso_texto = std::string(TfConfigDadosBruto::Texto);
    texts.aviso_botao = std::string(TfConfigDadosBruto::BotaoOK);
    texts.endereco_fabricante = std::string(EnderecoFabricante);
    fPagina = std::make_unique<control_page>(std::move(texts), fOpcoes.logtela ? fReLog : nullptr);
    fPagina->on_action("iniciar", [this] { return acnStartExecute(); });
    fPagina->on_action("parar", [this] { return acnStopExecute(); });
    fPagina->on_action("sair", [this] { return actSairExecute(); });
    fPagina->on_action("instalar", [this] { return acnInstallServiceExecute(); });
    fPagina->on_action("desinstalar", [this] { return acnUninstallServiceExecute(); });
    fPagina->on_machines([this] { return machines_json(fPacote->Maquinas().board().snapshot()); });
    // An explicit porta, even 0, takes precedence over the configured page_port.
    fPagina->start(fOpcoes.porta ? *fOpcoes.porta : fPacote->Configuracoes().page_port);
    // The shape follows the package from now on, whichever thread reports.
    fPacote->SetOnStateChanged([this](TBasePacote&) { AtualizarStatus(); });
    TfConfigDadosBruto::SetPresenter([this] { fPagina->publish_notice(); });

    ActionList1Update();
    fStatusWorker = std::thread([this] {
        platform::name_this_thread("page-status");
        StatusWorker();
    });
}

TFMMain::~TFMMain() {
    // Joins the worker and stops the page first; the presenter and the state callback are then
    // cleared, so neither points into this object while the package is freed.
    FecharPagina();
    TfConfigDadosBruto::SetPresenter({});
    fPacote->SetOnStateChanged({});
    fPacote.reset();
    TRegisterLog::myFree();
}

void TFMMain::SetOnTerminate(std::function<void()> f) { fOnTerminate = std::move(f); }

void TFMMain::FecharPagina() {
    // Set first, so NoLaco and ExecutarInstalador refuse new actions from here on.
    fFechando = true;
    {
        std::lock_guard lock(fWorkerMutex);
        // Set under the worker's mutex so its predicate cannot miss the change between checking
        // and sleeping.
        fWorkerStop = true;
    }
    fWorkerCv.notify_all();
    if (fStatusWorker.joinable()) fStatusWorker.join();
    fPagina->stop();
}

void TFMMain::StatusWorker() {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    auto next_idle = start + idle_update_interval;
    auto next_tick = start + status_timer_interval;
    auto next_sample = start;  // the levels at once; the rates from the second sample on
    std::unique_lock lock(fWorkerMutex);
    // Returns true, ending the loop, only once fWorkerStop is seen; the status tick has no
    // deadline of its own here and is checked on idle passes, so it can run up to 250 ms late.
    while (!fWorkerCv.wait_until(lock, std::min(next_idle, next_sample), [this] { return fWorkerStop; })) {
        // Released during the work, so FecharPagina never waits on a sample to stop the worker.
        lock.unlock();
        const auto now = clock::now();
        if (now >= next_sample) {
            AmostrarFluxo(now);
            // Keeps the cadence; after a stall the next sample is a full second away, never a burst.
            next_sample += flow_sample_interval;
            // Example: due at 5.0 s and run at 5.3 s, the next is 6.0 s; run instead at 7.2 s, 6.0
            // s is already past, so the next is 8.2 s.
            if (next_sample <= now) next_sample = now + flow_sample_interval;
        }
        if (now >= next_idle) {
            ActionList1Update();
            next_idle = now + idle_update_interval;
            if (fOpcoes.timerStatus && now >= next_tick) {
                timerStatusTimer();
                // Added to the old deadline, so after a stall the ticks catch up one per idle
                // pass.
                next_tick += status_timer_interval;
            }
        }
        lock.lock();
    }
}

void TFMMain::AmostrarFluxo(std::chrono::steady_clock::time_point pAgora) {
    fPagina->publish_flow(collector().snapshot(), pAgora);
    PublicarMaquinas();
}

void TFMMain::PublicarMaquinas() {
    // Taken also while no page is open: a page starts from the snapshot, and a gap in the sequence sends it there.
    const machine_batch changes = fPacote->Maquinas().board().take_changes(machines_per_event);
    // An empty batch, or a page nobody watches, sends nothing, though the changes were already
    // taken.
    if (!changes.rows.empty() && fPagina->watched()) fPagina->publish_machines(machines_json(changes));
}

bool TFMMain::Conectado() { return fPacote->MqttClient().is_connected(); }

void TFMMain::ActionList1Update() {
    if (!fPacote) return;
    const bool connected = Conectado();
    // INICIAR and Sair are enabled only while disconnected, and PARAR only while connected.
    fPagina->update_state([connected](page_state& s) {
        s.conectado = connected;
        s.iniciar = !connected;
        s.parar = connected;
        s.sair = !connected;
    });
}

void TFMMain::AtualizarStatus() { ActionList1Update(); }

void TFMMain::timerStatusTimer() {
    const bool connected = Conectado();
    fPagina->update_state(
        [connected](page_state& s) { s.barra = connected ? "MQTT conectado" : "MQTT desconectado"; });
}

void TFMMain::IniciarPacote() {
    TRegisterLog::Log("Iniciando serviço ...", clBlack);
    fPacote->StartService();
}

void TFMMain::PararPacote() {
    TRegisterLog::Log("Parando serviço...", clRed);
    fPacote->StopService();
}

void TFMMain::IniciarServicoWindows() {
    ActionList1Update();
    if (!Conectado()) IniciarPacote();
}

void TFMMain::PararServicoWindows() { PararPacote(); }

bool TFMMain::FormCloseQuery() {
    PararPacote();
    return true;
}

action_result TFMMain::NoLaco(std::function<action_result()> work) {
    if (fFechando) return ending_reply;
    try {
        // The task owns its work: it may run after this caller gave up (the loop was told to quit).
        return fLoop.invoke([this, work = std::move(work)]() -> action_result {
            // Checked again on the loop, because closing can begin while the task waits in the
            // queue.
            if (fFechando) return ending_reply;
            // A second action can still arrive here while the first one's waits run posted work;
            // it gets the busy reply.
            if (fEmAcao) return busy_reply;
            fEmAcao = true;
            action_result r;
            try {
                r = work();
            } catch (const std::exception& e) {
                TRegisterLog::Log(Label, e.what(), true);
                // An exception from the work is logged under Label and becomes a 500 carrying its
                // message.
                r = {500, e.what()};
            }
            fEmAcao = false;
            ActionList1Update();
            return r;
        });
    } catch (const main_loop::loop_stopped&) {
        return ending_reply;
    } catch (const std::future_error&) {
        return ending_reply;
    }
}

action_result TFMMain::acnStartExecute() {
    return NoLaco([this]() -> action_result {
        ActionList1Update();
        if (Conectado()) return not_enabled_reply;
        IniciarPacote();
        return {};
    });
}

action_result TFMMain::acnStopExecute() {
    return NoLaco([this]() -> action_result {
        ActionList1Update();
        if (!Conectado()) return not_enabled_reply;
        PararPacote();
        return {};
    });
}

action_result TFMMain::actSairExecute() {
    return NoLaco([this]() -> action_result {
        ActionList1Update();
        if (Conectado()) return not_enabled_reply;
        TRegisterLog::Log("[actSairExecute] Terminate...", clBlack);
        // The page is told the program ended before the terminate callback runs, and that callback
        // may be unset.
        fPagina->publish_ended();
        if (fOnTerminate) fOnTerminate();
        return {};
    });
}

action_result TFMMain::acnInstallServiceExecute() { return ExecutarInstalador("/install", "[acnInstallServiceExecute] "); }

action_result TFMMain::acnUninstallServiceExecute() {
    return ExecutarInstalador("/uninstall", "[acnUninstallServiceExecute] ");
}

action_result TFMMain::ExecutarInstalador(std::string_view pSwitch, std::string_view pRotulo) {
    if (fFechando) return ending_reply;
    // try_to_lock gives a second install or uninstall the busy reply at once, instead of waiting
    // up to installer_bound for the first.
    std::unique_lock lock(fInstaladorMutex, std::try_to_lock);
    if (!lock.owns_lock()) return busy_reply;

    const std::string exe = platform::executable_path().string();
    platform::program_outcome outcome;
    std::filesystem::path pasta;
    try {
        // The child works in a private folder of its own, never in a shared one.
        pasta = platform::make_private_folder("dadosbrutos-instalador-");
        outcome = platform::run_program({exe, std::string(pSwitch)}, pasta, installer_bound);
    } catch (const std::exception& e) {
        // A failure to create the folder or to start the child is reported as not started, with
        // the exception's text.
        outcome.started = false;
        outcome.error = e.what();
    }
    // The folder is removed whatever the outcome; a failed removal is ignored through the
    // error_code.
    if (!pasta.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(pasta, ec);
    }

    if (!outcome.started) {
        TRegisterLog::Log(std::string(pRotulo) + "erro: " + outcome.error, clRed);
        fPagina->publish_message("erro", true);
        return {500, "erro"};
    }
    // Success needs exit status 0 and no timeout; a message reads like [acnInstallServiceExecute]
    // "exe path" /install terminou com código 0: line one | line two.
    const bool ok = outcome.exit_status == 0 && !outcome.timed_out;
    std::string texto(pRotulo);
    texto.append("\"").append(exe).append("\" ").append(pSwitch).append(" terminou com código ");
    texto.append(std::to_string(outcome.exit_status));
    if (outcome.timed_out) texto.append(" (tempo esgotado)");
    if (const std::string saida = one_line(outcome.output); !saida.empty()) texto.append(": ").append(saida);
    TRegisterLog::Log(texto, ok ? clBlack : clRed);
    fPagina->publish_message(texto, !ok);
    return {ok ? 200 : 500, texto};
}

}  // namespace dadosbrutos
