#pragma once
// TBasePacote: the base of every package, a unit of service work with a start/stop lifecycle driven by a host.
// Owns the reconnection timer (on the main loop, stopped at creation), the connection event, the INI settings and
// the log folder.
// Created and destroyed on the main thread; start and stop run on whichever thread the host uses.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace dadosbrutos {

class main_loop;
class TTimerThread;
class TConfigIni;
class loop_timer;

// An event with automatic reset: a wait consumes the signal.
class auto_reset_event {
public:
    void set();
    bool wait_for(std::chrono::milliseconds bound);  // true when signalled within the bound

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_ = false;
};

class TBasePacote {
public:
    using TNotifyEvent = std::function<void(TBasePacote& Sender)>;

    // pClassName names the package: the log label, the INI file and the log subfolder.
    TBasePacote(main_loop& loop, std::string pClassName, std::filesystem::path baseFolder);
    virtual ~TBasePacote();
    TBasePacote(const TBasePacote&) = delete;
    TBasePacote& operator=(const TBasePacote&) = delete;

    virtual void ReiniciarServico();
    virtual void ConectarComServico(TTimerThread* Sender) = 0;
    virtual void DesconectarDoServico() = 0;
    virtual void PreStartService(bool& pContinuar);
    virtual bool StartServiceWithTimeout();
    virtual std::string Versao();
    virtual bool Online() = 0;
    virtual std::string GetStrLog();
    virtual void ShowConfig();
    virtual void StartService() = 0;
    virtual void StopService() = 0;
    virtual void PosStartService();
    virtual std::string Descricao();
    virtual std::string DescricaoTipoServico();

    // Thins out the package's log folder, keeping the 15 newest "*.log" files.
    void ApagarArquivosAntigos();

    const std::string& ClassName() const noexcept { return fClassName; }
    TConfigIni& ConfigIni() { return *FConfigIni; }
    const std::string& NomeDll() const noexcept { return FNomeDll; }
    int Prioridade() const noexcept { return FPrioridade; }
    void SetPrioridade(int Value);
    int AguardarConexao() const noexcept { return FAguardarConexao; }
    void SetAguardarConexao(int v) noexcept { FAguardarConexao = v; }
    bool PermiteAcessoExterno() const noexcept { return FPermiteAcessoExterno; }
    void SetPermiteAcessoExterno(bool v) noexcept { FPermiteAcessoExterno = v; }
    // Raised after each change of the connection status, possibly off the main thread.
    void SetOnStateChanged(TNotifyEvent e);
    void SetOnStateChangedInternal(TNotifyEvent e);

protected:
    void RaiseStateChanged();
    std::string GetPathLog();
    // Ends the reconnection timer. Derived destructors call it first, so that no timer tick reaches a
    // half-destroyed object.
    void FinishTimer();

    main_loop& fLoop;
    const std::string fClassName;
    const std::filesystem::path fBaseFolder;
    std::string FNomeDll;
    int FPrioridade = 9;
    std::unique_ptr<TConfigIni> FConfigIni;
    bool FPermiteAcessoExterno = true;
    std::atomic<bool> FForcarParada{false};
    std::string FVersao = "0.1";
    int FAguardarConexao = 3000;
    auto_reset_event FEventConnected;
    // The reconnection timer, on the main loop; declared last of the state it calls into, ended first.
    std::unique_ptr<loop_timer> FTimer;

private:
    std::mutex fEventsMutex;
    TNotifyEvent FOnStateChanged;
    TNotifyEvent FOnStateChangedInternal;
};

}  // namespace dadosbrutos
