#pragma once
// TFMMain: the owner of the operator control page in configuration mode. Creates and owns the one package of the
// process, configures the log register (mirroring into the page with logtela), serves the page and runs its
// actions: INICIAR, PARAR and Sair on the main loop, install and uninstall as a child process.
//
// Threads: created and destroyed on the main loop's thread. The page's requests arrive on server threads and
// hand loop work over with main_loop::invoke; the package reports state changes on any thread; a worker of its
// own refreshes the enabled actions (the idle update), samples the collector's flow for the page's charts every
// second and, when enabled, refreshes the status bar every 2 s.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "ui/control_page.h"

namespace dadosbrutos {

class main_loop;
class TCncDadosBruto;
class page_mirror;

inline constexpr std::string_view CaptionFMMain = "Tarvo Dados Brutos Svc";
// The maker's web page, opened by the logo.
inline constexpr std::string_view EnderecoFabricante = "https://www.example.com/";

class TFMMain {
public:
    struct options {
        std::filesystem::path baseFolder;  // holds config/ and Log/
        bool logtela = false;              // mirror the log into the page
        bool timerStatus = false;          // refresh the status bar's broker text every 2 s
        std::optional<int> porta;          // instead of the INI key PortaTela; 0 lets the system choose
    };

    // FormCreate: caption, package, status timer, log register, then the page is served. Throws
    // std::runtime_error when the page cannot be served.
    TFMMain(main_loop& loop, options o);
    // FormDestroy: closes the page, frees the package (on this thread, the loop's: its waits keep running posted
    // work), releases the log register.
    ~TFMMain();
    TFMMain(const TFMMain&) = delete;
    TFMMain& operator=(const TFMMain&) = delete;

    const std::string& Caption() const noexcept { return fCaption; }
    control_page& Pagina() { return *fPagina; }
    TCncDadosBruto& Pacote() { return *fPacote; }
    const std::shared_ptr<page_mirror>& reLog() const noexcept { return fReLog; }

    // Run when Sair ends the application (after its log line): whoever runs the loop ends it.
    void SetOnTerminate(std::function<void()> f);
    // Stops serving the page and refuses every further action. The first step of closing; idempotent.
    void FecharPagina();

    // The window's operations. Loop thread, except where noted.
    void IniciarServicoWindows();
    void PararServicoWindows();
    void IniciarPacote();
    void PararPacote();
    bool FormCloseQuery();       // runs PararPacote; the page may always close
    void ActionList1Update();    // any thread
    void AtualizarStatus();      // any thread (the package's OnStateChanged)
    void timerStatusTimer();     // any thread
    // One second of the collector's counters into the page's charts. The worker's thread.
    void AmostrarFluxo(std::chrono::steady_clock::time_point pAgora);
    // The machines that changed since the last call, as one event to the open pages. The worker's thread.
    void PublicarMaquinas();

    // The page's actions; each runs on a server thread and hands loop work to the loop.
    action_result acnStartExecute();
    action_result acnStopExecute();
    action_result actSairExecute();
    action_result acnInstallServiceExecute();
    action_result acnUninstallServiceExecute();

private:
    action_result NoLaco(std::function<action_result()> work);
    action_result ExecutarInstalador(std::string_view pSwitch, std::string_view pRotulo);
    bool Conectado();
    void StatusWorker();

    main_loop& fLoop;
    const options fOpcoes;
    const std::string fCaption;
    std::shared_ptr<page_mirror> fReLog;
    std::unique_ptr<TCncDadosBruto> fPacote;
    std::unique_ptr<control_page> fPagina;

    std::atomic<bool> fFechando{false};
    bool fEmAcao = false;          // loop thread only: an action is running (its waits run posted work)
    std::mutex fInstaladorMutex;   // one install or uninstall at a time
    std::function<void()> fOnTerminate;

    std::mutex fWorkerMutex;
    std::condition_variable fWorkerCv;
    bool fWorkerStop = false;
    std::thread fStatusWorker;  // last: started after everything it uses
};

// The status bar's timer runs only when the first parameter, blanks trimmed and in upper case, is CFG (the mode
// itself accepts the switch anywhere).
bool status_timer_enabled(std::span<const std::string> params);

}  // namespace dadosbrutos
