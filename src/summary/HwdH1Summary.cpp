#include "summary/HwdH1Summary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "common/uRegisterLog.h"
#include "domain/collector_metrics.h"
#include "domain/topics.h"
#include "platform/fd_owner.h"
#include "platform/utf8.h"
#include "summary/IoT.ResumoReg.h"

namespace dadosbrutos {

namespace fs = std::filesystem;

namespace {

using platform::fd_owner;

constexpr std::string_view kTempPrefix = ".tmp-";
constexpr auto kStaleTemp = std::chrono::minutes(5);

bool IsHardwareSerial(std::string_view serial) noexcept {
    return !serial.empty() && (serial.front() == 'S' || serial.front() == 'M' || serial.front() == 'P');
}

// A serial read back from a file becomes a topic level: it must be one the broker accepts.
bool IsValidTopicLevel(std::string_view s) noexcept {
    if (s.empty() || !platform::is_valid_utf8(s)) return false;
    return s.find_first_of(std::string_view("/+#\0\r\n", 6)) == std::string_view::npos;
}

[[noreturn]] void ThrowErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

void WriteAll(int fd, std::string_view data, const std::string& what) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno(what);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Whole content of a regular file; throws std::system_error when it cannot be read.
std::string ReadWholeFile(const fs::path& file) {
    const std::string what = "ler " + file.string();
    fd_owner fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) ThrowErrno(what);
    std::string content;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno(what);
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    return content;
}

// The lines of a text file, as a string list loads them: CR LF, LF or CR end a line; a leading UTF-8 BOM is dropped.
std::vector<std::string_view> SplitLines(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find_first_of("\r\n");
        if (end == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        lines.push_back(text.substr(0, end));
        std::size_t next = end + 1;
        if (text[end] == '\r' && next < text.size() && text[next] == '\n') ++next;
        text.remove_prefix(next);
    }
    return lines;
}

std::optional<std::int64_t> ParseDigits(std::string_view s) {
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// A name that does not exist yet in folder: base, else base-1, base-2...
fs::path FreeName(const fs::path& folder, const std::string& base) {
    fs::path candidate = folder / base;
    for (unsigned n = 1; fs::exists(fs::symlink_status(candidate)); ++n) candidate = folder / (base + "-" + std::to_string(n));
    return candidate;
}

// One pending file, read and checked, waiting for its turn.
struct pending_file {
    fs::path path;
    std::string payload;  // every line followed by CR LF
    std::string serial;
    std::int64_t seconds;  // clock seconds taken from the name; max when the name does not carry them
    std::int64_t sequence;
    fs::file_time_type mtime;
};

}  // namespace

std::int64_t H1ClockSeconds(std::chrono::system_clock::time_point t) {
    const std::int64_t utc = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
    const std::time_t tt = static_cast<std::time_t>(utc);
    std::tm tm{};
    if (!localtime_r(&tt, &tm)) return utc;
    return utc + tm.tm_gmtoff;
}

// ---- TH1 ----

TH1::TH1(std::string_view valor, time_point now)
    : _valor(valor), _valorAnterior("-1"), _ultimoRecebido(H1ClockSeconds(now)) {}

void TH1::Update(std::string_view valor, time_point now) {
    const std::int64_t seconds = H1ClockSeconds(now);
    alterouValor = valor != _valor;
    // Swap then assign: the strings keep their buffers, so a repeated value allocates nothing.
    _valorAnterior.swap(_valor);
    _valor.assign(valor);
    _tempoAcumulado = seconds - _ultimoRecebido;
    if (_valor != _valorAnterior) _ultimoRecebido = seconds;
}

std::string TH1::getResumo(std::string_view serial, time_point now) const {
    TResumoReg reg;
    reg.sensorId = std::string(serial);
    reg.dataHora = now;
    reg.tag = "H1";
    reg.tagId = "99";
    reg.valor = H1StateName(_valor);
    reg.valorAnterior = H1StateName(_valorAnterior);
    // (assigning a one-letter literal trips a false -Wrestrict in g++ 12)
    reg.alterouEstado.assign(1, _valor != _valorAnterior ? '1' : '0');
    reg.tempoAcumulado = static_cast<std::int32_t>(static_cast<std::uint32_t>(_tempoAcumulado));
    return reg.BuildLine();
}

std::string TH1::getResumoTopic(std::string_view serial) { return topics::of_sensor(serial, topics::Resumo); }

// ---- THwdH1Summary ----

THwdH1Summary::THwdH1Summary(platform::mqtt_session& pMqtt, fs::path baseFolder, clock_fn clock,
                             std::size_t maxMachines)
    : mqtt(pMqtt),
      fClock(std::move(clock)),
      fLimiteMaquinas(sensor_map::resumo_h1, "máquinas do resumo H1", PackageLogLabel, maxMachines) {
    if (!fClock) fClock = [] { return std::chrono::system_clock::now(); };
    PreparePaths(std::move(baseFolder));
}

THwdH1Summary::~THwdH1Summary() { Clear(); }

void THwdH1Summary::Clear() {
    serialList.clear();
    generatedResumosCount = 0;
}

const TH1* THwdH1Summary::machine(std::string_view serial) const {
    const auto it = serialList.find(serial);
    return it == serialList.end() ? nullptr : &it->second;
}

void THwdH1Summary::PreparePaths(fs::path baseFolder) {
    fDefaultPath = std::move(baseFolder) / "Velmora_SMPSensor";
    fResumosPath = fDefaultPath / "resumos";
    // One level each: a missing base folder is an error, not something to invent.
    if (!fs::is_directory(fDefaultPath)) fs::create_directory(fDefaultPath);
    if (!fs::is_directory(fResumosPath)) fs::create_directory(fResumosPath);

    // A temporary file that was never renamed is the remains of a crash in the middle of a write.
    std::error_code ec;
    const auto limit = fs::file_time_type::clock::now() - kStaleTemp;
    for (const auto& e : fs::directory_iterator(fResumosPath, ec)) {
        const std::string name = e.path().filename().string();
        if (name.compare(0, kTempPrefix.size(), kTempPrefix) != 0) continue;
        std::error_code e2;
        if (e.is_regular_file(e2) && e.last_write_time(e2) < limit) fs::remove(e.path(), e2);
    }
}

void THwdH1Summary::CheckAndSend(std::string_view serial, std::string_view valorH1) {
    if (!IsHardwareSerial(serial)) return;
    ProcessValue(serial, valorH1);
}

void THwdH1Summary::SendPending() {
    if (mqtt.is_connected()) SendStoredResumos();
}

void THwdH1Summary::ProcessValue(std::string_view serial, std::string_view valor) {
    const auto now = fClock();
    auto it = serialList.find(serial);
    if (it == serialList.end()) {
        if (!fLimiteMaquinas.admits(serialList.size(), serial)) return;
        serialList.emplace(std::string(serial), TH1(valor, now));
        return;  // the first value of a serial never makes a summary
    }
    TH1& entry = it->second;
    entry.Update(valor, now);
    if (!entry.alterou()) return;

    const std::string line = entry.getResumo(serial, now);
    if (!mqtt.is_connected()) {
        StoreResumo(serial, line, now);
        return;
    }
    try {
        SendStoredResumos();
        mqtt.publish(TH1::getResumoTopic(serial), line, 0, false);
        collector().summaries_published.inc();
    } catch (...) {
        // The change happened: keep its summary for the next pass, then report the failure.
        StoreResumo(serial, line, now);
        throw;
    }
    ++generatedResumosCount;
}

void THwdH1Summary::StoreResumo(std::string_view serial, std::string_view line, std::chrono::system_clock::time_point now) {
    std::string content;
    content.reserve(line.size() + 2);
    content.append(line).append("\r\n");

    // Written under a temporary name and renamed, so a crash never leaves a half file among the pending ones.
    std::string tmpl = (fResumosPath / kTempPrefix).string() + "XXXXXX";
    fd_owner fd(::mkstemp(tmpl.data()));
    if (fd.get() < 0) ThrowErrno("criar arquivo em " + fResumosPath.string());
    const fs::path tmp(tmpl);
    try {
        const std::string what = "gravar " + tmp.string();
        if (::fchmod(fd.get(), 0644) != 0) ThrowErrno(what);
        WriteAll(fd.get(), content, what);
        if (::fsync(fd.get()) != 0) ThrowErrno(what);
        if (::close(fd.release()) != 0) ThrowErrno(what);
        // The serial and the clock seconds start the name; a suffix keeps two summaries of one second apart.
        std::string base(serial);
        base += std::to_string(H1ClockSeconds(now));
        fs::rename(tmp, FreeName(fResumosPath, base));
        collector().summaries_stored.inc();
    } catch (...) {
        std::error_code ec;
        fs::remove(tmp, ec);
        throw;
    }
}

void THwdH1Summary::MoveAside(const fs::path& file, std::string_view reason) {
    std::error_code ec;
    const fs::path folder = invalidPath();
    fs::path target;
    if (fs::is_directory(folder, ec) || fs::create_directory(folder, ec)) {
        target = FreeName(folder, file.filename().string());
        fs::rename(file, target, ec);
    } else if (!ec) {
        ec = std::make_error_code(std::errc::not_a_directory);
    }
    std::string msg;
    if (ec) {
        msg.append("Não foi possível mover o resumo pendente inválido ").append(file.string()).append(" (");
        msg.append(reason).append("): ").append(ec.message());
    } else {
        msg.append("Resumo pendente inválido (").append(reason).append(") movido para ").append(target.string());
    }
    TRegisterLog::Log(PackageLogLabel, msg, true);
}

void THwdH1Summary::SendStoredResumos() {
    std::vector<pending_file> files;
    for (const auto& e : fs::directory_iterator(fResumosPath)) {
        const std::string name = e.path().filename().string();
        if (name.compare(0, kTempPrefix.size(), kTempPrefix) == 0) continue;  // a write in progress or its remains
        std::error_code ec;
        if (e.is_directory(ec)) continue;
        if (!e.is_regular_file(ec)) {
            MoveAside(e.path(), "não é um arquivo comum");
            continue;
        }
        std::string content;
        try {
            content = ReadWholeFile(e.path());
        } catch (const std::exception& ex) {
            MoveAside(e.path(), std::string("ilegível: ") + ex.what());
            continue;
        }
        const auto lines = SplitLines(content);
        if (lines.empty()) {
            MoveAside(e.path(), "arquivo vazio");
            continue;
        }
        const std::string_view serial = lines.front().substr(0, lines.front().find('|'));
        if (!IsValidTopicLevel(serial)) {
            MoveAside(e.path(), "serial inválido");
            continue;
        }

        pending_file f;
        f.path = e.path();
        f.serial.assign(serial);
        for (const auto line : lines) f.payload.append(line).append("\r\n");
        // Name: serial, clock seconds, then "-n" when a second summary fell in the same second.
        f.seconds = std::numeric_limits<std::int64_t>::max();
        f.sequence = 0;
        if (name.compare(0, serial.size(), serial) == 0) {
            std::string_view rest = std::string_view(name).substr(serial.size());
            const std::size_t dash = rest.find('-');
            const auto secs = ParseDigits(rest.substr(0, dash));
            const auto seq = dash == std::string_view::npos ? std::optional<std::int64_t>(0) : ParseDigits(rest.substr(dash + 1));
            if (secs && seq) {
                f.seconds = *secs;
                f.sequence = *seq;
            }
        }
        f.mtime = e.last_write_time(ec);
        files.push_back(std::move(f));
    }

    std::sort(files.begin(), files.end(), [](const pending_file& a, const pending_file& b) {
        return std::tie(a.seconds, a.sequence, a.mtime, a.path) < std::tie(b.seconds, b.sequence, b.mtime, b.path);
    });

    for (const auto& f : files) {
        mqtt.publish(TH1::getResumoTopic(f.serial), f.payload, 0, false);
        collector().summaries_published.inc();
        fs::remove(f.path);  // throws: a file that stays would go out again
        ++generatedResumosCount;
    }
}

}  // namespace dadosbrutos
