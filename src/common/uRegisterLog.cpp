#include "common/uRegisterLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

namespace dadosbrutos {

namespace {

struct settings {
    std::shared_ptr<log_mirror> mirror;
    std::filesystem::path folder;
    std::string base_name;
    int keep = 0;
};

// Class-level state, one copy per process. It is built on first use and never destroyed, so a line logged
// from another unit's static constructor or destructor still finds its locks.
struct register_state {
    std::mutex config_mutex;  // guards config, clock_override and instance
    std::shared_ptr<const settings> config = std::make_shared<const settings>();
    TRegisterLog::clock_fn clock_override;
    std::unique_ptr<TRegisterLog> instance;

    std::mutex file_mutex;    // serialises every write to the log files
    std::mutex mirror_mutex;  // taken before file_mutex is released, so the mirror sees lines in file order

    std::mutex stderr_mutex;
    std::chrono::steady_clock::time_point last_stderr_report{};
    unsigned long suppressed_failures = 0;
};

register_state& state() {
    // A union member is never destroyed implicitly: the state outlives every static destructor.
    union immortal {
        register_state value;
        immortal() { std::construct_at(&value); }
        ~immortal() {}
    };
    static immortal holder;
    return holder.value;
}

std::chrono::system_clock::time_point now() {
    auto& st = state();
    std::lock_guard lock(st.config_mutex);
    return st.clock_override ? st.clock_override() : std::chrono::system_clock::now();
}

std::shared_ptr<const settings> current_settings() {
    auto& st = state();
    std::lock_guard lock(st.config_mutex);
    return st.config;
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
    std::string name;
    name.reserve(s.base_name.size() + 13);
    name.append(s.base_name).push_back('_');
    const int year = tm.tm_year + 1900;
    two_digits(name, year / 100);
    two_digits(name, year % 100);
    two_digits(name, tm.tm_mon + 1);
    two_digits(name, tm.tm_mday);
    name += ".log";
    return s.folder / name;
}

// Called under file_mutex, just before a new daily file is created. Counts every file named base + anything +
// ".log", whoever wrote it, and deletes the oldest beyond the number to keep.
void delete_old_logs(const settings& s) {
    std::error_code ec;
    if (!std::filesystem::is_directory(s.folder, ec)) return;
    struct entry {
        std::filesystem::path path;
        std::filesystem::file_time_type date;
    };
    std::vector<entry> files;
    for (std::filesystem::directory_iterator it(s.folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (it->is_directory(e2)) continue;
        const std::string name = it->path().filename().string();
        if (name.size() < s.base_name.size() + 4 || name.compare(0, s.base_name.size(), s.base_name) != 0 ||
            name.compare(name.size() - 4, 4, ".log") != 0)
            continue;
        files.push_back({it->path(), it->last_write_time(e2)});
    }
    const long excess = static_cast<long>(files.size()) - s.keep;
    if (excess <= 0) return;
    std::sort(files.begin(), files.end(), [](const entry& a, const entry& b) { return a.date < b.date; });
    for (long k = 0; k < excess; ++k) std::filesystem::remove(files[static_cast<std::size_t>(k)].path, ec);
}

// The register's own failures: never thrown at the caller, reported at most once a second with a count of the
// lines lost meanwhile.
void report_to_stderr(std::string_view line, std::string_view why) noexcept {
    try {
        auto& st = state();
        std::lock_guard lock(st.stderr_mutex);
        const auto t = std::chrono::steady_clock::now();
        if (st.last_stderr_report != std::chrono::steady_clock::time_point{} &&
            t - st.last_stderr_report < std::chrono::seconds(1)) {
            ++st.suppressed_failures;
            return;
        }
        st.last_stderr_report = t;
        std::fprintf(stderr, "log write failed (%.*s); line: %.*s", static_cast<int>(why.size()), why.data(),
                     static_cast<int>(line.size()), line.data());
        if (st.suppressed_failures) std::fprintf(stderr, " [%lu earlier lines not written]", st.suppressed_failures);
        std::fputc('\n', stderr);
        std::fflush(stderr);
        st.suppressed_failures = 0;
    } catch (...) {
    }
}

// Appends one line with CR LF under file_mutex (held by the caller); returns 0 or the errno of the failure.
int append_line(const std::filesystem::path& file, const settings& s, std::string_view line) {
    if (::access(file.c_str(), F_OK) != 0) delete_old_logs(s);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    std::string buf;
    buf.reserve(line.size() + 2);
    buf.append(line).append("\r\n");
    const char* p = buf.data();
    std::size_t left = buf.size();
    int err = 0;
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
}

void write_and_mirror(const settings& s, std::string_view file_line, std::string_view mirror_line, TColor color,
                      bool trim) noexcept {
    auto& st = state();
    std::string failure;
    try {
        // The name (and any folder creation) is worked out before the lock is taken.
        const auto file = file_name_for(s, now());
        std::unique_lock file_lock(st.file_mutex);
        if (file.empty()) {
            if (!s.folder.empty()) failure = "log folder unavailable: " + s.folder.string();
        } else if (const int err = append_line(file, s, file_line); err != 0) {
            failure = std::generic_category().message(err);
        }
        if (s.mirror) {
            std::lock_guard mirror_lock(st.mirror_mutex);
            file_lock.unlock();
            s.mirror->append_line(mirror_line, color, trim);
        }
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (!failure.empty()) report_to_stderr(file_line, failure);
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
    auto& st = state();
    std::lock_guard lock(st.config_mutex);
    if (!st.instance) st.instance.reset(new TRegisterLog());  // private constructor: make_unique cannot reach it
    return *st.instance;
}

TRegisterLog::~TRegisterLog() = default;

void TRegisterLog::SetProperties(std::shared_ptr<log_mirror> pCompRichEdit, std::filesystem::path pPathLogFiles,
                                 std::string pFileName, int pQuantMaxLogs) {
    auto next = std::make_shared<const settings>(
        settings{std::move(pCompRichEdit), std::move(pPathLogFiles), std::move(pFileName), pQuantMaxLogs});
    auto& st = state();
    std::lock_guard lock(st.config_mutex);
    st.config.swap(next);  // the old settings die outside the lock (or with the last line still using them)
}

void TRegisterLog::SetClock(clock_fn clock) {
    auto& st = state();
    std::lock_guard lock(st.config_mutex);
    st.clock_override.swap(clock);
}

void TRegisterLog::myFree() {
    auto& st = state();
    std::unique_ptr<TRegisterLog> old;
    std::lock_guard lock(st.config_mutex);
    old.swap(st.instance);
}

std::filesystem::path TRegisterLog::GetLogFileName() { return file_name_for(*current_settings(), now()); }

void TRegisterLog::Log(std::string_view pFileName, std::string_view pMessage, bool pDanger) noexcept {
    try {
        const auto s = current_settings();
        const std::string time = FormatLogTime(now());
        std::string file_line;
        file_line.reserve(time.size() + 2 + pMessage.size());
        file_line.append(time).append("  ").append(pMessage);
        std::string mirror_line;
        if (s->mirror) {
            mirror_line.reserve(time.size() + pFileName.size() + pMessage.size() + 5);
            mirror_line.append(time).append("  [").append(pFileName).append("] ").append(pMessage);
        }
        write_and_mirror(*s, file_line, mirror_line, pDanger ? clDanger : clBlack, true);
    } catch (...) {
        report_to_stderr(pMessage, "out of memory");
    }
}

void TRegisterLog::Log(std::string_view pMessage, TColor pColor) noexcept {
    try {
        const auto s = current_settings();
        std::string line = FormatLogTime(now());
        line.append("  ").append(pMessage);
        write_and_mirror(*s, line, line, pColor, false);
    } catch (...) {
        report_to_stderr(pMessage, "out of memory");
    }
}

}  // namespace dadosbrutos
