/*
 * Tests TBasePacote through TPacoteDeTeste, a minimal subclass that stubs every service hook and
 * counts connection attempts. Each test builds the package on its own main_loop over a temporary
 * base folder. The tests cover priority clamping and the default texts, the config folder the
 * constructor makes, the log report that appends the newest log file, the cleanup that keeps
 * fifteen files, and a destruction that hands nothing to the main loop.
 */
#include "service/uBasePacote.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "common/main_loop.h"
#include "common/uDynamic.Functions.h"
#include "support/servers.h"

namespace dadosbrutos::testing {
namespace {

class TPacoteDeTeste : public TBasePacote {
public:
    TPacoteDeTeste(main_loop& loop, const std::filesystem::path& base) : TBasePacote(loop, "TPacoteDeTeste", base) {}
    // FinishTimer runs in the derived destructor, so the timer is finished while the overrides
    // such as ConectarComServico still belong to this object.
    ~TPacoteDeTeste() override { FinishTimer(); }
    void ConectarComServico(TTimerThread*) override { ++conexoes; }
    void DesconectarDoServico() override {}
    bool Online() override { return false; }
    void StartService() override {}
    void StopService() override {}
    // Exposes the protected GetPathLog so the cleanup test can fill the log folder.
    std::string PathLog() { return GetPathLog(); }
    // Atomic because ConectarComServico is handed a TTimerThread while the count is read from the
    // test thread.
    std::atomic<int> conexoes{0};
};

// A new package reports 9; SetPrioridade keeps 0 to 9 as given and stores any other value, such as
// -1 or 10, as 9.
TEST(TBasePacote, PriorityOutsideZeroToNineStoresNine) {
    temp_dir base;
    main_loop loop;
    TPacoteDeTeste p(loop, base.path());
    EXPECT_EQ(p.Prioridade(), 9);
    for (auto [value, stored] : {std::pair{5, 5}, {0, 0}, {-1, 9}, {10, 9}}) {
        p.SetPrioridade(value);
        EXPECT_EQ(p.Prioridade(), stored) << value;
    }
    EXPECT_EQ(p.Versao(), "0.1");
    EXPECT_EQ(p.Descricao(), "informe a descricao da Dll...");
    EXPECT_EQ(p.DescricaoTipoServico(), "Informe aqui, apenas o \"tipo de serviço\" desta DLL");
    EXPECT_TRUE(std::filesystem::is_directory(base.path() / "config"));
    // Construction creates the config folder but writes no ini file named after the package.
    EXPECT_FALSE(std::filesystem::exists(base.path() / "config" / "TPacoteDeTeste.ini"));
}

TEST(TBasePacote, LogReportOfAnEmptyFolderIsItsFirstLineAndCreatesTheFolder) {
    temp_dir base;
    main_loop loop;
    TPacoteDeTeste p(loop, base.path());
    const auto folder = base.path() / "Log" / "TPacoteDeTeste";
    // With no log files, the report is only the header and a blank line, both with CRLF endings.
    EXPECT_EQ(p.GetStrLog(), ">> Log Path: " + folder.string() + "\r\n\r\n");
    EXPECT_TRUE(std::filesystem::is_directory(folder));

    std::ofstream(folder / "a.log") << "antigo";
    std::ofstream(folder / "b.log") << "novo";
    const auto now = std::filesystem::file_time_type::clock::now();
    // The timestamps make b.log the newest, so its content "novo" follows the header and a.log's
    // does not.
    std::filesystem::last_write_time(folder / "a.log", now - std::chrono::hours(2));
    std::filesystem::last_write_time(folder / "b.log", now - std::chrono::hours(1));
    EXPECT_EQ(p.GetStrLog(), ">> Log Path: " + folder.string() + "\r\n\r\nnovo");
}

TEST(TBasePacote, OldFilesCleanupKeepsTheFifteenNewest) {
    temp_dir base;
    main_loop loop;
    TPacoteDeTeste p(loop, base.path());
    const std::filesystem::path folder = p.PathLog();
    const auto now = std::filesystem::file_time_type::clock::now();
    auto name = [](int k) { return std::string(1, 'f').append(std::to_string(k)).append(".log"); };
    for (int k = 0; k < 20; ++k) {
        const auto file = folder / name(k);
        std::ofstream(file) << k;
        // File k is 100-k hours old, so f0 is the oldest at 100 h and f19 is 81 h old; keeping
        // fifteen deletes f0 to f4, which is why k >= 5 survives.
        std::filesystem::last_write_time(file, now - std::chrono::hours(100 - k));  // f19 is the newest
    }
    p.ApagarArquivosAntigos();
    for (int k = 0; k < 20; ++k)
        EXPECT_EQ(std::filesystem::exists(folder / name(k)), k >= 5) << k;
    p.ApagarArquivosAntigos();  // 15 or fewer: nothing goes
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 15);
}

TEST(TBasePacote, DestroyingAPackageWithPausedTimerNeverConnects) {
    temp_dir base;
    main_loop loop;
    {
        TPacoteDeTeste p(loop, base.path());
        EXPECT_EQ(p.conexoes.load(), 0);
    }
    // The package is destroyed while its timer is paused, so the counter stays 0 and run_pending
    // finds no queued work.
    EXPECT_EQ(loop.run_pending(), 0u);  // nothing was handed to the main thread
}

}  // namespace
}  // namespace dadosbrutos::testing
