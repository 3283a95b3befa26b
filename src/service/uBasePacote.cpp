/*
 * Supplies the shared base of every package: an auto-reset event that lets a start wait for a
 * connection, the reconnection timer and INI settings built at construction, default bodies for
 * the optional hooks, the state-change notification and the log folder. The two state handlers are
 * copied under a mutex and called outside it. The log folder is the base folder's "Log" subfolder
 * followed by the class name. It is created on demand, and GetStrLog and ApagarArquivosAntigos
 * both work inside it.
 */
#include "service/uBasePacote.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/uDynamic.Functions.h"
#include "common/loop_timer.h"
#include "config/uConfigIni.h"

namespace dadosbrutos {

// The flag is set under the lock and the waiter is woken after the lock is released. A set with no
// waiter is kept until the next wait takes it, and several sets before one wait count as one.
void auto_reset_event::set() {
    {
        std::lock_guard lock(mutex_);
        signalled_ = true;
    }
    cv_.notify_one();
}

// The predicate form covers spurious wakeups and a set that came before the wait. A timeout
// returns false and leaves the flag alone, while a successful wait clears it so that the next wait
// blocks again.
bool auto_reset_event::wait_for(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, bound, [this] { return signalled_; })) return false;
    signalled_ = false;
    return true;
}

TBasePacote::TBasePacote(main_loop& loop, std::string pClassName, std::filesystem::path baseFolder)
    : fLoop(loop), fClassName(std::move(pClassName)), fBaseFolder(std::move(baseFolder)) {
    // The handler is the overriding ConectarComServico; the timer is stopped, so it cannot run before the
    // derived object is complete.
    FTimer = std::make_unique<loop_timer>(fLoop, std::chrono::seconds(5), [this] { ConectarComServico(nullptr); },
                                          false);
    // The settings are named by the class name and the base folder, like the log subfolder.
    FConfigIni = std::make_unique<TConfigIni>(fClassName, fBaseFolder);
}

TBasePacote::~TBasePacote() {
    FConfigIni.reset();
    FTimer.reset();
}

void TBasePacote::FinishTimer() { FTimer.reset(); }

void TBasePacote::ReiniciarServico() {
    StopService();
    StartService();
}

void TBasePacote::PreStartService(bool& pContinuar) { pContinuar = true; }
bool TBasePacote::StartServiceWithTimeout() { return false; }
std::string TBasePacote::Versao() { return FVersao; }
void TBasePacote::ShowConfig() {}
void TBasePacote::PosStartService() {}
std::string TBasePacote::Descricao() { return "informe a descricao da Dll..."; }
std::string TBasePacote::DescricaoTipoServico() {
    return "Informe aqui, apenas o \"tipo de serviço\" desta DLL";
}

// The priority stays within 0..9, and any value outside that range falls back to 9, the default:
// SetPrioridade(4) keeps 4, while -1 or 12 give 9.
void TBasePacote::SetPrioridade(int Value) { FPrioridade = (Value >= 0 && Value <= 9) ? Value : 9; }

void TBasePacote::SetOnStateChanged(TNotifyEvent e) {
    std::lock_guard lock(fEventsMutex);
    FOnStateChanged = std::move(e);
}

void TBasePacote::SetOnStateChangedInternal(TNotifyEvent e) {
    std::lock_guard lock(fEventsMutex);
    FOnStateChangedInternal = std::move(e);
}

// Both handlers are copied under the lock and called after it is released. A handler may therefore
// replace the handlers without a deadlock, and a replacement made during a raise does not affect
// that raise. The public handler runs before the internal one.
void TBasePacote::RaiseStateChanged() {
    TNotifyEvent changed, internal;
    {
        std::lock_guard lock(fEventsMutex);
        changed = FOnStateChanged;
        internal = FOnStateChangedInternal;
    }
    if (changed) changed(*this);
    if (internal) internal(*this);
}

// Creates base/Log and then base/Log/<class name> one level at a time. A folder that already
// exists, or that appears between the check and the creation, is accepted. It throws runtime_error
// only when the folder could not be created and still does not exist.
std::string TBasePacote::GetPathLog() {
    auto make = [](const std::filesystem::path& folder) {
        std::error_code ec;
        if (std::filesystem::is_directory(folder, ec)) return;
        if (!std::filesystem::create_directory(folder, ec) && !std::filesystem::is_directory(folder))
            throw std::runtime_error("Não foi possível criar diretório: " + folder.string());
    };
    const auto base = fBaseFolder / "Log";
    make(base);
    const auto folder = base / fClassName;
    make(folder);
    return folder.string();
}

// Returns a header line with the folder and then the whole text of the newest "*.log", which is
// the last one after sorting by "Data". With no log files only the header is returned, and a
// newest file that cannot be opened throws.
std::string TBasePacote::GetStrLog() {
    const std::string folder = GetPathLog();
    std::string result = ">> Log Path: " + folder + "\r\n\r\n";
    std::vector<std::unique_ptr<TInfoArquivo>> list;
    LoadListArquivos(folder, "*.log", list);
    if (!list.empty()) {
        SortListArquivos("Data", list);
        const auto path = std::filesystem::path(folder) / list.back()->Nome;
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("Não foi possível ler o arquivo: " + path.string());
        std::ostringstream text;
        text << in.rdbuf();
        result += text.str();
    }
    return result;
}

void TBasePacote::ApagarArquivosAntigos() {
    const std::string folder = GetPathLog();
    std::vector<std::unique_ptr<TInfoArquivo>> list;
    LoadListArquivos(folder, "*.log", list);
    constexpr std::size_t keep = 15;
    if (list.size() <= keep) return;
    SortListArquivos("Data", list);  // oldest first: everything before the 15 newest goes
    // With 20 files, k runs from 0 to 4 and removes the five oldest. Removal errors go into ec and
    // are ignored, so a file that cannot be removed simply stays.
    for (std::size_t k = 0; k + keep < list.size(); ++k) {
        std::error_code ec;
        std::filesystem::remove(std::filesystem::path(folder) / list[k]->Nome, ec);
    }
}

}  // namespace dadosbrutos
