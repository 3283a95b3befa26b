#include "common/uRegisterLog.h"

#include "common/immortal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace dadosbrutos {

namespace {

// True when $JOURNAL_STREAM ("device:inode") names the file that standard error is now: systemd set it for us,
// and did not merely leave it to a child whose standard error goes elsewhere.
bool stderr_is_journal() noexcept {
    const char* env = std::getenv("JOURNAL_STREAM");
    if (!env) return false;
    const std::string_view text(env);
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    unsigned long long dev = 0, ino = 0;
    const auto d = std::from_chars(text.data(), text.data() + colon, dev);
    const auto i = std::from_chars(text.data() + colon + 1, text.data() + text.size(), ino);
    if (d.ec != std::errc{} || d.ptr != text.data() + colon || i.ec != std::errc{} ||
        i.ptr != text.data() + text.size())
        return false;
    struct stat st{};
    if (::fstat(STDERR_FILENO, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

struct settings {
    std::shared_ptr<log_mirror> mirror;
    std::filesystem::path folder;
    std::string base_name;
    int keep = 0;
    bool journal = stderr_is_journal();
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

    // The last line written and how often it came again within its second; taken before file_mutex.
    std::mutex repeat_mutex;
    std::string repeat_label;
    std::string repeat_text;
    std::chrono::system_clock::time_point repeat_since{};
    unsigned repeat_shown = 0;
    unsigned long repeat_held = 0;

    std::mutex stderr_mutex;  // taken after file_mutex when both are held; serialises every write to stderr
    std::string last_report;  // the register's last failure report, and how often it came again unprinted
    std::chrono::system_clock::time_point last_report_time{};
    unsigned long repeats = 0;
};

register_state& state() {
    return immortal_instance<register_state>();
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

// One whole write to standard error; the caller holds stderr_mutex, so lines never interleave.
void write_stderr(std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string repeat_note(unsigned long n) { return " [" + std::to_string(n) + " more times]"; }

// The register's own failures, never thrown at the caller. A report identical to the last one within a second is
// only counted, and the count goes out with the next report; a different report always gets through, so a
// failing file loses no line. With the journal the line itself is already there: the report says only why.
void report_to_stderr(std::string_view line, std::string_view why, bool journal) noexcept {
    try {
        const auto t = now();
        std::string text;
        text.reserve(why.size() + line.size() + 32);
        if (journal) text.append("<3>");
        text.append("log write failed (").append(why).push_back(')');
        if (!journal) text.append("; line: ").append(line);

        auto& st = state();
        std::lock_guard lock(st.stderr_mutex);
        const bool same = text == st.last_report;
        // A clock set back never holds reports back.
        if (same && t >= st.last_report_time && t - st.last_report_time < std::chrono::seconds(1)) {
            ++st.repeats;
            return;
        }
        // The count goes with the report it repeats.
        std::string out;
        if (st.repeats && !same) out.append(st.last_report).append(repeat_note(st.repeats)).push_back('\n');
        out.append(text);
        if (st.repeats && same) out.append(repeat_note(st.repeats));
        out.push_back('\n');
        write_stderr(out);
        st.last_report = std::move(text);
        st.last_report_time = t;
        st.repeats = 0;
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

// The journal's line: syslog priority, then the text (which holds no line break: see safe_message).
std::string journal_line(bool error, std::optional<std::string_view> label, std::string_view message) {
    const std::string_view priority = error ? "<3>" : "<6>";
    std::string out;
    out.reserve(priority.size() + (label ? label->size() + 3 : 0) + message.size() + 1);
    out.append(priority);
    if (label) out.append("[").append(*label).append("] ");
    out.append(message).push_back('\n');
    return out;
}

// journal: the line for standard error, empty when it does not go to the journal. It is written in file order.
void write_and_mirror(const settings& s, std::string_view file_line, std::string_view mirror_line, TColor color,
                      bool trim, std::string_view journal) noexcept {
    auto& st = state();
    std::string failure;
    try {
        // The name (and any folder creation) is worked out before the lock is taken.
        const auto file = file_name_for(s, now());
        std::unique_lock file_lock(st.file_mutex);
        if (!journal.empty()) {
            std::lock_guard err_lock(st.stderr_mutex);
            write_stderr(journal);
        }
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
    if (!failure.empty()) report_to_stderr(file_line, failure, s.journal);
}

// A message as it may stand in a line: control characters escaped, so that no text (a payload, a server's
// message) can end the line or start a forged one, and at most max_message_bytes. Returns the view itself when
// nothing needs changing.
constexpr std::size_t max_message_bytes = 8192;

std::string_view safe_message(std::string_view message, std::string& storage) {
    const bool clean = message.size() <= max_message_bytes &&
                       std::none_of(message.begin(), message.end(), [](char c) {
                           return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
                       });
    if (clean) return message;
    std::string_view kept = message;
    if (kept.size() > max_message_bytes) {
        std::size_t cut = max_message_bytes;
        while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;  // whole characters
        kept = kept.substr(0, cut);
    }
    storage.clear();
    storage.reserve(kept.size() + 32);
    static constexpr char hex[] = "0123456789abcdef";
    for (const char c : kept) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b != 0x7F) {
            storage.push_back(c);
            continue;
        }
        storage.push_back('\\');
        switch (c) {
            case '\n': storage.push_back('n'); break;
            case '\r': storage.push_back('r'); break;
            case '\t': storage.push_back('t'); break;
            default:
                storage.push_back('x');
                storage.push_back(hex[b >> 4]);
                storage.push_back(hex[b & 0xF]);
        }
    }
    if (kept.size() < message.size()) storage.append(" … (").append(std::to_string(message.size())).append(" bytes)");
    return storage;
}

// A line that comes again within a second of its first showing is written at most shown_repeats times; the rest
// are counted, and the count goes out as a line of its own before the next different line (or the same one in a
// later second). Returns false when this line is held; `note` receives the count's line, if one is due.
constexpr unsigned shown_repeats = 3;

std::string repeat_count_line(unsigned long held) {
    return "(linha anterior repetida mais " + std::to_string(held) + " vez(es) em 1 s)";
}

bool pass_repeats(std::string_view label, std::string_view message, std::string& note) {
    const auto t = now();
    auto& st = state();
    std::lock_guard lock(st.repeat_mutex);
    const bool same = label == st.repeat_label && message == st.repeat_text;
    // A clock set back starts a new second.
    if (same && t >= st.repeat_since && t - st.repeat_since < std::chrono::seconds(1)) {
        if (st.repeat_shown < shown_repeats) {
            ++st.repeat_shown;
            return true;
        }
        ++st.repeat_held;
        return false;
    }
    if (st.repeat_held != 0) note = repeat_count_line(st.repeat_held);
    if (!same) {
        st.repeat_label.assign(label);
        st.repeat_text.assign(message);
    }
    st.repeat_since = t;
    st.repeat_shown = 1;
    st.repeat_held = 0;
    return true;
}

void flush_repeats() noexcept;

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
    flush_repeats();  // the count of held lines goes where they would have gone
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
    flush_repeats();  // a count of held lines is not lost with the end of the process
    auto& st = state();
    std::unique_ptr<TRegisterLog> old;
    std::lock_guard lock(st.config_mutex);
    old.swap(st.instance);
}

std::filesystem::path TRegisterLog::GetLogFileName() { return file_name_for(*current_settings(), now()); }

namespace {

// One line of the labelled overload, as it goes to the file, the mirror and the journal.
void write_labelled(std::string_view label, std::string_view message, bool danger) {
    const auto s = current_settings();
    const std::string time = FormatLogTime(now());
    std::string file_line;
    file_line.reserve(time.size() + 2 + message.size());
    file_line.append(time).append("  ").append(message);
    std::string mirror_line;
    if (s->mirror) {
        mirror_line.reserve(time.size() + label.size() + message.size() + 5);
        mirror_line.append(time).append("  [").append(label).append("] ").append(message);
    }
    const std::string journal = s->journal ? journal_line(danger, label, message) : std::string();
    write_and_mirror(*s, file_line, mirror_line, danger ? clDanger : clBlack, true, journal);
}

void write_coloured(std::string_view message, TColor color) {
    const auto s = current_settings();
    std::string line = FormatLogTime(now());
    line.append("  ").append(message);
    // Red lines are the alarming ones (the stop, the restart).
    const bool red = color == clRed || color == clDanger;
    const std::string journal = s->journal ? journal_line(red, std::nullopt, message) : std::string();
    write_and_mirror(*s, line, line, color, false, journal);
}

// Writes the count of held lines now, and forgets the last line.
void flush_repeats() noexcept {
    try {
        auto& st = state();
        std::unique_lock lock(st.repeat_mutex);
        const auto held = std::exchange(st.repeat_held, 0);
        const std::string label = std::exchange(st.repeat_label, {});
        st.repeat_text.clear();
        st.repeat_shown = 0;
        lock.unlock();
        if (held != 0)
            write_labelled(label, repeat_count_line(held), false);
    } catch (...) {
    }
}

}  // namespace

void TRegisterLog::Log(std::string_view pFileName, std::string_view pMessage, bool pDanger) noexcept {
    try {
        std::string storage;
        pMessage = safe_message(pMessage, storage);
        std::string note;
        const bool shown = pass_repeats(pFileName, pMessage, note);
        if (!note.empty()) write_labelled(pFileName, note, false);
        if (shown) write_labelled(pFileName, pMessage, pDanger);
    } catch (...) {
        report_to_stderr(pMessage, "out of memory", false);
    }
}

void TRegisterLog::Log(std::string_view pMessage, TColor pColor) noexcept {
    try {
        std::string storage;
        pMessage = safe_message(pMessage, storage);
        std::string note;
        const bool shown = pass_repeats({}, pMessage, note);
        if (!note.empty()) write_coloured(note, clBlack);
        if (shown) write_coloured(pMessage, pColor);
    } catch (...) {
        report_to_stderr(pMessage, "out of memory", false);
    }
}

}  // namespace dadosbrutos
