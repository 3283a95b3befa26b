#include "common/uRegisterLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace dadosbrutos {

namespace {

struct settings {
    std::shared_ptr<log_mirror> mirror;
    std::filesystem::path folder;
    std::string base_name;
    int keep = 0;
};

// Class-level state, one copy per process. The configuration is read under config_mutex and copied out, so a
// writer never holds it while touching the disk.
std::mutex config_mutex;
settings config;
TRegisterLog::clock_fn clock_override;
std::unique_ptr<TRegisterLog> instance;

std::mutex file_mutex;    // serialises every write to the log files
std::mutex mirror_mutex;  // keeps mirrored lines in order

std::mutex stderr_mutex;
std::chrono::steady_clock::time_point last_stderr_report{};
unsigned long suppressed_failures = 0;

std::chrono::system_clock::time_point now() {
    std::lock_guard lock(config_mutex);
    return clock_override ? clock_override() : std::chrono::system_clock::now();
}

settings current_settings() {
    std::lock_guard lock(config_mutex);
    return config;
}

std::tm local_tm(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
}

void two_digits(std::string& out, int v) {
    out.push_back(static_cast<char>('0' + (v / 10) % 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

std::filesystem::path file_name_for(const settings& s, std::chrono::system_clock::time_point t) {
    if (s.folder.empty()) return {};
    std::error_code ec;
    if (!std::filesystem::is_directory(s.folder, ec)) std::filesystem::create_directories(s.folder, ec);
    if (!std::filesystem::is_directory(s.folder, ec)) return {};
    const std::tm tm = local_tm(t);
    std::string name = s.base_name + "_";
    name += std::to_string(tm.tm_year + 1900);
    two_digits(name, tm.tm_mon + 1);
    two_digits(name, tm.tm_mday);
    name += ".log";
    return s.folder / name;
}

// Called under file_mutex, just before a new daily file is created.
void delete_old_logs(const settings& s) {
    std::error_code ec;
    if (!std::filesystem::is_directory(s.folder, ec)) return;
    struct entry {
        std::filesystem::path path;
        std::filesystem::file_time_type date;
    };
    std::vector<entry> files;
    for (const auto& e : std::filesystem::directory_iterator(s.folder, ec)) {
        std::error_code e2;
        if (e.is_directory(e2)) continue;
        const std::string name = e.path().filename().string();
        if (name.size() < s.base_name.size() + 4 || name.compare(0, s.base_name.size(), s.base_name) != 0 ||
            name.compare(name.size() - 4, 4, ".log") != 0)
            continue;
        files.push_back({e.path(), e.last_write_time(e2)});
    }
    const long excess = static_cast<long>(files.size()) - s.keep;
    if (excess <= 0) return;
    std::sort(files.begin(), files.end(), [](const entry& a, const entry& b) { return a.date < b.date; });
    for (long k = 0; k < excess; ++k) std::filesystem::remove(files[static_cast<std::size_t>(k)].path, ec);
}

void report_to_stderr(std::string_view line, const char* why) noexcept {
    try {
        std::lock_guard lock(stderr_mutex);
        const auto t = std::chrono::steady_clock::now();
        if (t - last_stderr_report < std::chrono::seconds(1)) {
            ++suppressed_failures;
            return;
        }
        last_stderr_report = t;
        std::fprintf(stderr, "log write failed (%s); line: %.*s", why, static_cast<int>(line.size()), line.data());
        if (suppressed_failures) std::fprintf(stderr, " [%lu earlier lines not written]", suppressed_failures);
        std::fputc('\n', stderr);
        suppressed_failures = 0;
    } catch (...) {
    }
}

// Appends one line with CR LF; returns false with errno set on failure.
bool append_line(const std::filesystem::path& file, const settings& s, std::string_view line) {
    std::lock_guard lock(file_mutex);
    if (::access(file.c_str(), F_OK) != 0) delete_old_logs(s);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::string buf;
    buf.reserve(line.size() + 2);
    buf.append(line).append("\r\n");
    const char* p = buf.data();
    std::size_t left = buf.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    const int saved = errno;
    if (::close(fd) != 0 && ok) return false;
    errno = saved;
    return ok;
}

void write_and_mirror(std::string_view file_line, std::string_view mirror_line, TColor color, bool trim) noexcept {
    try {
        const settings s = current_settings();
        const auto file = file_name_for(s, now());
        if (!file.empty() && !append_line(file, s, file_line)) report_to_stderr(file_line, std::strerror(errno));
        if (s.mirror) {
            std::lock_guard lock(mirror_mutex);
            s.mirror->append_line(mirror_line, color, trim);
        }
    } catch (const std::exception& e) {
        report_to_stderr(file_line, e.what());
    } catch (...) {
        report_to_stderr(file_line, "unknown error");
    }
}

}  // namespace

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
    const std::tm tm = local_tm(t);
    std::string out;
    out.reserve(14);
    two_digits(out, tm.tm_mday);
    out.push_back('/');
    two_digits(out, tm.tm_mon + 1);
    out.push_back(' ');
    two_digits(out, tm.tm_hour);
    out.push_back(':');
    two_digits(out, tm.tm_min);
    out.push_back(':');
    two_digits(out, tm.tm_sec);
    return out;
}

TRegisterLog& TRegisterLog::i() {
    std::lock_guard lock(config_mutex);
    if (!instance) instance.reset(new TRegisterLog());
    return *instance;
}

TRegisterLog::~TRegisterLog() = default;

void TRegisterLog::SetProperties(std::shared_ptr<log_mirror> pCompRichEdit, std::filesystem::path pPathLogFiles,
                                 std::string pFileName, int pQuantMaxLogs) {
    std::lock_guard lock(config_mutex);
    config = settings{std::move(pCompRichEdit), std::move(pPathLogFiles), std::move(pFileName), pQuantMaxLogs};
}

void TRegisterLog::SetClock(clock_fn clock) {
    std::lock_guard lock(config_mutex);
    clock_override = std::move(clock);
}

void TRegisterLog::myFree() {
    std::unique_ptr<TRegisterLog> old;
    std::lock_guard lock(config_mutex);
    old.swap(instance);
}

std::filesystem::path TRegisterLog::GetLogFileName() { return file_name_for(current_settings(), now()); }

void TRegisterLog::Log(std::string_view pFileName, std::string_view pMessage, bool pDanger) noexcept {
    try {
        const std::string time = FormatLogTime(now());
        std::string file_line;
        file_line.reserve(time.size() + 2 + pMessage.size());
        file_line.append(time).append("  ").append(pMessage);
        std::string mirror_line;
        if (current_settings().mirror) {
            mirror_line.reserve(time.size() + pFileName.size() + pMessage.size() + 5);
            mirror_line.append(time).append("  [").append(pFileName).append("] ").append(pMessage);
        }
        write_and_mirror(file_line, mirror_line, pDanger ? clDanger : clBlack, true);
    } catch (...) {
        report_to_stderr(pMessage, "out of memory");
    }
}

void TRegisterLog::Log(std::string_view pMessage, TColor pColor) noexcept {
    try {
        std::string line = FormatLogTime(now());
        line.append("  ").append(pMessage);
        write_and_mirror(line, line, pColor, false);
    } catch (...) {
        report_to_stderr(pMessage, "out of memory");
    }
}

}  // namespace dadosbrutos
