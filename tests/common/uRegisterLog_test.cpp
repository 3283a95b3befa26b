#include "common/uRegisterLog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/helpers.h"
#include "support/recorders.h"
#include "support/servers.h"

namespace {

namespace fs = std::filesystem;
using dadosbrutos::TColor;
using Register = dadosbrutos::TRegisterLog;
using sys_time = std::chrono::system_clock::time_point;
using dadosbrutos::testing::local_time;
using dadosbrutos::testing::recording_log;

// Lines of a log file; every line must end with CR LF.
std::vector<std::string> lines_of(const fs::path& file) {
    const std::string text = dadosbrutos::testing::read_file(file);
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find("\r\n", at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "line without CR LF: " << text.substr(at);
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

// Standard error sent to a file for the life of the object; text() reads what arrived so far.
class stderr_capture {
public:
    explicit stderr_capture(const fs::path& file) : file_(file) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~stderr_capture() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    stderr_capture(const stderr_capture&) = delete;
    stderr_capture& operator=(const stderr_capture&) = delete;

    std::string text() const { return dadosbrutos::testing::read_file(file_); }
    // What systemd puts in JOURNAL_STREAM for the current standard error.
    static std::string journal_stream() {
        struct stat st{};
        ::fstat(STDERR_FILENO, &st);
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }

private:
    fs::path file_;
    int saved_ = -1;
};

// JOURNAL_STREAM for the life of the object (unset when value is null).
class journal_env {
public:
    explicit journal_env(const char* value) {
        if (value) ::setenv("JOURNAL_STREAM", value, 1);
        else ::unsetenv("JOURNAL_STREAM");
    }
    ~journal_env() { ::unsetenv("JOURNAL_STREAM"); }
    journal_env(const journal_env&) = delete;
    journal_env& operator=(const journal_env&) = delete;
};

class TRegisterLog : public ::testing::Test {
protected:
    void SetUp() override {
        Register::i();
        Register::SetProperties(mirror_, folder_, "DadosBrutos", 30);
        set_now(local_time(2024, 1, 31, 14, 5, 9));
        Register::SetClock([this] { return now_.load(); });
    }
    void TearDown() override {
        Register::SetProperties(nullptr, {}, "", 0);
        Register::SetClock(nullptr);
        Register::myFree();
    }
    void set_now(sys_time t) { now_.store(t); }
    fs::path day_file(std::string_view yyyymmdd) const {
        return folder_ / ("DadosBrutos_" + std::string(yyyymmdd) + ".log");
    }

    // Makes every write to the day's file fail: its name is taken by a folder (even root cannot open that).
    void break_day_file() { fs::create_directories(day_file("20240131")); }
    // Sends one failure report whose text no earlier test can have sent, so what follows does not depend on the
    // register's memory of earlier reports.
    void fresh_failure_report() {
        std::ofstream(dir_.path() / "arquivo") << "x";
        Register::SetProperties(mirror_, dir_.path() / "arquivo" / "Log", "DadosBrutos", 30);
        Register::Log("TCncDadosBruto", "preparo", false);
        Register::SetProperties(mirror_, folder_, "DadosBrutos", 30);
    }

    dadosbrutos::testing::temp_dir dir_;
    fs::path folder_ = dir_.path() / "Log";  // not there yet: the first line creates it
    std::shared_ptr<recording_log> mirror_ = std::make_shared<recording_log>();
    std::atomic<sys_time> now_{};
};

TEST_F(TRegisterLog, LinesOfBothOverloadsInFileAndMirror) {
    struct Case {
        const char* label;  // nullptr: the colour overload
        std::string_view message;
        bool danger;
        TColor color;
        const char* file_line;
        const char* mirror_line;
        TColor mirror_color;
        bool trim;
    };
    const Case cases[] = {
        {"TCncDadosBruto", "[PreStartService] Conectando", false, 0, "31/01 14:05:09  [PreStartService] Conectando",
         "31/01 14:05:09  [TCncDadosBruto] [PreStartService] Conectando", dadosbrutos::clBlack, true},
        {"CncDadosBruto", "Falha na conexão", true, 0, "31/01 14:05:09  Falha na conexão",
         "31/01 14:05:09  [CncDadosBruto] Falha na conexão", 0x5B5BFF, true},
        {"TCNCDadosBrutos", "", false, 0, "31/01 14:05:09  ", "31/01 14:05:09  [TCNCDadosBrutos] ",
         dadosbrutos::clBlack, true},
        {nullptr, "Parando serviço...", false, 255, "31/01 14:05:09  Parando serviço...",
         "31/01 14:05:09  Parando serviço...", 255, false},
        {nullptr, "Iniciando", false, 0, "31/01 14:05:09  Iniciando", "31/01 14:05:09  Iniciando", 0, false},
        {nullptr, "", false, 0x123456, "31/01 14:05:09  ", "31/01 14:05:09  ", 0x123456, false},
    };
    std::vector<std::string> expected_file;
    for (const auto& c : cases) {
        if (c.label)
            Register::Log(c.label, c.message, c.danger);
        else
            Register::Log(c.message, c.color);
        expected_file.push_back(c.file_line);
        const auto m = mirror_->records();
        ASSERT_EQ(m.size(), expected_file.size());
        EXPECT_EQ(m.back().text, c.mirror_line);
        EXPECT_EQ(m.back().color, c.mirror_color) << c.mirror_line;
        EXPECT_EQ(m.back().trim, c.trim) << c.mirror_line;
    }
    // Every label went to the one daily file, which holds only time and message.
    EXPECT_EQ(Register::GetLogFileName(), day_file("20240131"));
    EXPECT_EQ(lines_of(day_file("20240131")), expected_file);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

// Whatever a message holds (a payload, a server's error text), it stays one line: control characters escaped, cut
// past 8 KB with its size, and the same line many times a second is counted instead of written.
TEST_F(TRegisterLog, AMessageIsOneBoundedLine) {
    const std::string forged = "valor\r\n31/01 14:05:09  [TCncDadosBruto] Serviço parado\x1b[2J\x7f\tfim";
    Register::Log("TCncDadosBruto", forged, false);
    Register::Log(std::string(20000, 'a') + "ção", dadosbrutos::clBlack);
    std::string long_utf8 = std::string(8191, 'b') + "ção";  // the cut falls inside a character
    Register::Log("TCncDadosBruto", long_utf8, false);
    const auto lines = lines_of(day_file("20240131"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "31/01 14:05:09  valor\\r\\n31/01 14:05:09  [TCncDadosBruto] Serviço parado\\x1b[2J\\x7f\\tfim");
    EXPECT_EQ(lines[1], "31/01 14:05:09  " + std::string(8192, 'a') + " … (20005 bytes)");
    EXPECT_EQ(lines[2], "31/01 14:05:09  " + std::string(8191, 'b') + " … (8196 bytes)");
    EXPECT_EQ(mirror_->records()[0].text, "31/01 14:05:09  [TCncDadosBruto] " + lines[0].substr(16));
}

TEST_F(TRegisterLog, RepeatedLinesAreCounted) {
    Register::Log("TCncDadosBruto", "antes", false);
    for (int i = 0; i < 1000; ++i) Register::Log("TCncDadosBruto", "Tópico desconhecido: /IoT/X/Y", false);
    Register::Log("TCncDadosBruto", "outra", false);  // the count goes out before it
    for (int i = 0; i < 5; ++i) Register::Log("TCncDadosBruto", "outra", false);
    set_now(local_time(2024, 1, 31, 14, 5, 10));  // a new second: shown again, after its count
    Register::Log("TCncDadosBruto", "outra", false);
    Register::Log("TCncDadosBruto", "outra", false);
    const std::string repeated = "31/01 14:05:09  Tópico desconhecido: /IoT/X/Y";
    EXPECT_EQ(lines_of(day_file("20240131")),
              (std::vector<std::string>{"31/01 14:05:09  antes", repeated, repeated, repeated,
                                        "31/01 14:05:09  (linha anterior repetida mais 997 vez(es) em 1 s)",
                                        "31/01 14:05:09  outra", "31/01 14:05:09  outra", "31/01 14:05:09  outra",
                                        "31/01 14:05:10  (linha anterior repetida mais 3 vez(es) em 1 s)",
                                        "31/01 14:05:10  outra", "31/01 14:05:10  outra"}));
}

TEST_F(TRegisterLog, EachDayGetsItsOwnFile) {
    Register::Log("TCncDadosBruto", "antes da meia-noite", false);
    set_now(local_time(2024, 2, 1, 0, 0, 1));
    Register::Log("TCncDadosBruto", "depois da meia-noite", false);
    set_now(local_time(2024, 12, 9, 7, 8, 9));
    Register::Log("outro dia", 0);
    EXPECT_EQ(lines_of(day_file("20240131")), std::vector<std::string>{"31/01 14:05:09  antes da meia-noite"});
    EXPECT_EQ(lines_of(day_file("20240201")), std::vector<std::string>{"01/02 00:00:01  depois da meia-noite"});
    EXPECT_EQ(lines_of(day_file("20241209")), std::vector<std::string>{"09/12 07:08:09  outro dia"});
}

TEST_F(TRegisterLog, LogWorksWithoutAnInstance) {
    Register::myFree();
    Register::Log("TCncDadosBruto", "sem instância", false);
    EXPECT_EQ(lines_of(day_file("20240131")), std::vector<std::string>{"31/01 14:05:09  sem instância"});
}

TEST_F(TRegisterLog, NoFolderMeansMirrorOnly) {
    Register::SetProperties(mirror_, {}, "DadosBrutos", 30);
    Register::Log("TCncDadosBruto", "só no espelho", false);
    EXPECT_TRUE(Register::GetLogFileName().empty());
    EXPECT_FALSE(fs::exists(folder_));
    ASSERT_EQ(mirror_->lines().size(), 1u);
}

// A new day's first line with 35 matching files and 30 to keep deletes the 5 oldest, whoever wrote them.
TEST_F(TRegisterLog, NewDailyFileDeletesOldestBeyondCount) {
    fs::create_directories(folder_);
    const auto base_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 100);
    std::vector<fs::path> matching;
    for (int k = 0; k < 35; ++k) {
        // The copy is the 7th oldest: it survives, but counts (without it only 4 files would go).
        const std::string name = k == 6 ? "DadosBrutosCopia.log" : "DadosBrutos_2023" + std::to_string(1000 + k) + ".log";
        matching.push_back(folder_ / name);
        std::ofstream(matching.back()) << "x";
        fs::last_write_time(matching.back(), base_time + std::chrono::hours(24 * k));
    }
    // Neither counted nor touched: another base name, a folder, a name not ending in .log.
    std::ofstream(folder_ / "Outro_20200101.log") << "x";
    fs::last_write_time(folder_ / "Outro_20200101.log", base_time - std::chrono::hours(24));
    fs::create_directory(folder_ / "DadosBrutos_pasta.log");
    std::ofstream(folder_ / "DadosBrutos_20200101.txt") << "x";
    fs::last_write_time(folder_ / "DadosBrutos_20200101.txt", base_time - std::chrono::hours(24));

    Register::Log("TCncDadosBruto", "primeira linha do dia", false);

    for (int k = 0; k < 35; ++k) EXPECT_EQ(fs::exists(matching[static_cast<std::size_t>(k)]), k >= 5) << k;
    EXPECT_TRUE(fs::exists(day_file("20240131")));
    EXPECT_TRUE(fs::exists(folder_ / "Outro_20200101.log"));
    EXPECT_TRUE(fs::is_directory(folder_ / "DadosBrutos_pasta.log"));
    EXPECT_TRUE(fs::exists(folder_ / "DadosBrutos_20200101.txt"));
    int remaining = 0;
    for (const auto& e : fs::directory_iterator(folder_)) {
        const auto n = e.path().filename().string();
        if (e.is_regular_file() && n.starts_with("DadosBrutos") && n.ends_with(".log")) ++remaining;
    }
    EXPECT_EQ(remaining, 31);

    // Later lines of the same day run no cleanup.
    std::ofstream(folder_ / "DadosBrutos_antigo.log") << "x";
    fs::last_write_time(folder_ / "DadosBrutos_antigo.log", base_time - std::chrono::hours(24 * 10));
    Register::Log("TCncDadosBruto", "segunda linha", false);
    EXPECT_TRUE(fs::exists(folder_ / "DadosBrutos_antigo.log"));
}

TEST_F(TRegisterLog, FailingWriteNeverReachesTheCaller) {
    // The day's file name taken by a folder: opening it fails (even for root).
    fs::create_directories(day_file("20240131"));
    ::testing::internal::CaptureStderr();
    Register::Log("TCncDadosBruto", "linha perdida", true);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("31/01 14:05:09  linha perdida"), std::string::npos) << err;
    ASSERT_EQ(mirror_->lines().size(), 1u);  // the mirror still shows it

    fs::remove(day_file("20240131"));
    Register::Log("TCncDadosBruto", "linha seguinte", false);
    EXPECT_EQ(lines_of(day_file("20240131")), std::vector<std::string>{"31/01 14:05:09  linha seguinte"});

    // A folder that cannot be made (its parent is a file): nothing written, nothing thrown, still mirrored.
    std::ofstream(dir_.path() / "arquivo") << "x";
    Register::SetProperties(mirror_, dir_.path() / "arquivo" / "Log", "DadosBrutos", 30);
    Register::Log("TCncDadosBruto", "sem pasta", false);
    Register::Log("sem pasta", 0);
    EXPECT_TRUE(Register::GetLogFileName().empty());
    EXPECT_EQ(mirror_->lines().size(), 4u);
}

TEST_F(TRegisterLog, JournalGetsEveryLineWithItsPriority) {
    stderr_capture err(dir_.path() / "stderr");
    const journal_env env(stderr_capture::journal_stream().c_str());
    Register::SetProperties(mirror_, folder_, "DadosBrutos", 30);  // decides here that stderr is the journal

    Register::Log("TCncDadosBruto", "[PreStartService] Conectando", false);
    Register::Log("TCncDadosBruto", "Falha na conexão", true);
    Register::Log("Parando serviço...", dadosbrutos::clRed);
    Register::Log("perigo", dadosbrutos::clDanger);
    Register::Log("Iniciando", 0);
    Register::Log("azul", 0xFF0000);
    Register::Log("TCNCDadosBrutos", "duas\nlinhas", true);
    Register::Log("TCncDadosBruto", "", false);

    EXPECT_EQ(err.text(),
              "<6>[TCncDadosBruto] [PreStartService] Conectando\n"
              "<3>[TCncDadosBruto] Falha na conexão\n"
              "<3>Parando serviço...\n"
              "<3>perigo\n"
              "<6>Iniciando\n"
              "<6>azul\n"
              "<3>[TCNCDadosBrutos] duas\\nlinhas\n"
              "<6>[TCncDadosBruto] \n");
    // The file and the mirror are as before.
    EXPECT_EQ(lines_of(day_file("20240131")).size(), 8u);
    EXPECT_EQ(mirror_->records().size(), 8u);
}

TEST_F(TRegisterLog, JournalStreamOfAnotherFileIsNotTheJournal) {
    stderr_capture err(dir_.path() / "stderr");
    const std::string mine = stderr_capture::journal_stream();
    const std::string others[] = {mine + "1", "1" + mine, "0:0", "lixo", mine.substr(0, mine.find(':')), ""};
    for (const auto& value : others) {
        const journal_env env(value.c_str());
        Register::SetProperties(mirror_, folder_, "DadosBrutos", 30);
        Register::Log("TCncDadosBruto", "só no arquivo: " + value, true);  // distinct: repeats are counted
    }
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(lines_of(day_file("20240131")).size(), std::size(others));
}

// A failing file: every different line reaches standard error; a line repeated within a second is counted and
// the count goes out with the next report.
TEST_F(TRegisterLog, FailingFileLosesNoDifferentLine) {
    stderr_capture err(dir_.path() / "stderr");
    fresh_failure_report();
    const auto before = err.text().size();
    break_day_file();
    const std::string report = "log write failed (" + std::generic_category().message(EISDIR) + "); line: ";

    for (int k = 0; k < 3; ++k) Register::Log("TCncDadosBruto", "mesma", false);
    Register::Log("TCncDadosBruto", "outra", true);
    Register::Log("mesma", 0);  // the other overload: the same file line
    set_now(local_time(2024, 1, 31, 14, 5, 10));
    Register::Log("mesma", 0);

    EXPECT_EQ(err.text().substr(before), report + "31/01 14:05:09  mesma\n" +
                                             report + "31/01 14:05:09  mesma [2 more times]\n" +
                                             report + "31/01 14:05:09  outra\n" +
                                             report + "31/01 14:05:09  mesma\n" +
                                             report + "31/01 14:05:10  mesma\n");
    EXPECT_EQ(mirror_->records().size(), 7u);  // the mirror had every line
}

// With the journal every line is already on standard error; the report says only why, once a second.
TEST_F(TRegisterLog, FailingFileUnderTheJournalReportsWhyOnceASecond) {
    stderr_capture err(dir_.path() / "stderr");
    const journal_env env(stderr_capture::journal_stream().c_str());
    fresh_failure_report();
    const auto before = err.text().size();
    break_day_file();
    const std::string report = "<3>log write failed (" + std::generic_category().message(EISDIR) + ")";

    Register::Log("TCncDadosBruto", "a", false);
    Register::Log("TCncDadosBruto", "b", false);
    Register::Log("c", 0);
    set_now(local_time(2024, 1, 31, 14, 5, 10));
    Register::Log("TCncDadosBruto", "d", true);
    Register::Log("TCncDadosBruto", "e", false);
    set_now(local_time(2024, 1, 31, 14, 5, 8));  // a clock set back holds nothing back
    Register::Log("TCncDadosBruto", "f", false);

    EXPECT_EQ(err.text().substr(before), "<6>[TCncDadosBruto] a\n" + report + "\n" +
                                             "<6>[TCncDadosBruto] b\n"
                                             "<6>c\n"
                                             "<3>[TCncDadosBruto] d\n" +
                                             report + " [2 more times]\n" +
                                             "<6>[TCncDadosBruto] e\n"
                                             "<6>[TCncDadosBruto] f\n" +
                                             report + " [1 more times]\n");
}

TEST_F(TRegisterLog, ConcurrentLinesStayWholeAndMirrorFollowsFileOrder) {
    constexpr int threads = 6;
    constexpr int per_thread = 150;
    const std::string padding(300, '.');
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int k = 0; k < per_thread; ++k) {
                std::string msg = "t";
                msg.append(std::to_string(t)).append(" k").append(std::to_string(k)).append(" ").append(padding);
                if (k % 2)
                    Register::Log("TThPersDadosBrutos", msg, false);
                else
                    Register::Log(msg, 0);
            }
        });
    }
    for (auto& w : workers) w.join();

    const auto lines = lines_of(day_file("20240131"));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * per_thread));
    std::map<int, int> next_k;  // each thread's lines in its own order
    const std::string prefix = "31/01 14:05:09  ";
    for (const auto& line : lines) {
        ASSERT_TRUE(line.starts_with(prefix) && line.ends_with(" " + padding)) << line;
        int t = -1, k = -1;
        ASSERT_EQ(std::sscanf(line.c_str() + prefix.size(), "t%d k%d", &t, &k), 2) << line;
        EXPECT_EQ(k, next_k[t]++) << line;
    }
    const auto mirrored = mirror_->records();
    ASSERT_EQ(mirrored.size(), lines.size());
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const auto message = lines[n].substr(prefix.size());
        EXPECT_TRUE(mirrored[n].text.ends_with(message)) << n;
    }
}

}  // namespace
