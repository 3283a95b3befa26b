// Configuration mode: the operator page, owned by TFMMain, until Sair, SIGTERM or SIGINT.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "app/modes.h"
#include "common/main_loop.h"
#include "common/uRegisterLog.h"
#include "config/uMQTTCfgFormData.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/thread_name.h"
#include "service/uFuncoesReadParams.h"
#include "ui/uMainForm.h"

namespace dadosbrutos {

namespace {

constexpr std::string_view Label = "TFMMain";

// Asks xdg-open to show the address and returns at once; failures are ignored. Nothing happens when
// DADOSBRUTOS_NO_BROWSER is set and not "0" (tests, servers without a desktop).
void open_in_browser(const std::string& address) noexcept {
    try {
        if (const char* off = std::getenv("DADOSBRUTOS_NO_BROWSER"); off && *off && std::string_view(off) != "0")
            return;
        platform::run_detached({"xdg-open", address}, true);
    } catch (...) {
    }
}

// The window of this mode, its page served; null (said in the log and on standard error) when it cannot be.
std::unique_ptr<TFMMain> open_form(main_loop& loop) {
    TFMMain::options o;
    o.baseFolder = platform::base_folder();
    o.logtela = ParamExists("logtela");
    o.timerStatus = status_timer_enabled(CommandLineParams());
    try {
        return std::make_unique<TFMMain>(loop, std::move(o));
    } catch (const std::exception& e) {
        TRegisterLog::Log(Label, e.what(), true);
        std::fprintf(stderr, "%s\n", e.what());
        return nullptr;
    }
}

// The close rule on a stop signal: PARAR first, then the loop ends. A second signal meanwhile changes nothing.
void close_on_signal(main_loop& loop, TFMMain& form, const std::atomic<bool>& ending) {
    platform::name_this_thread("signals");
    platform::wait_for_stop_signal();
    if (ending) return;
    loop.post([&] {
        if (ending) return;
        try {
            form.FormCloseQuery();
        } catch (const std::exception& e) {
            TRegisterLog::Log(Label, std::string("[FormCloseQuery] ") + e.what(), true);
        }
        form.Pagina().publish_ended();
        loop.quit();
    });
}

}  // namespace

int RunConfigMode() {
    platform::block_stop_signals();  // normally done by main already; the waiter below relies on it
    main_loop loop;
    TRegisterLog::i();
    LoadShippedDefaults();

    std::unique_ptr<TFMMain> form = open_form(loop);
    if (!form) return 1;
    const std::string url = form->Pagina().url();
    std::printf("Página de controle: %s\n", url.c_str());
    std::fflush(stdout);
    open_in_browser(url);

    std::atomic<bool> ending{false};
    std::thread signals([&] { close_on_signal(loop, *form, ending); });
    form->SetOnTerminate([&loop] { loop.quit(); });

    loop.run();
    ending = true;
    ::pthread_kill(signals.native_handle(), SIGTERM);  // wakes the waiter when no signal came (Sair)
    signals.join();
    form->FecharPagina();
    loop.run_pending();  // work the page handed over before it closed finds it closed
    form.reset();
    return 0;
}

}  // namespace dadosbrutos
