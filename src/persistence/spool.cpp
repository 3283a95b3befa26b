#include "persistence/spool.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "common/raw_bytes.h"
#include "common/uRegisterLog.h"
#include "platform/crc32c.h"
#include "platform/random.h"

namespace dadosbrutos {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

namespace {

static_assert(std::endian::native == std::endian::little, "the spool's files are little-endian");

// Segment file: the magic, then records. Record: crc u32 | length u32 | seq u64 | stamp i64 | kind u8 | payload;
// the CRC covers everything after itself.
constexpr char kMagic[8] = {'D', 'B', 'S', 'P', 'O', 'O', 'L', '1'};
constexpr std::uint64_t kFileHeader = sizeof kMagic;
constexpr std::size_t kHeader = 25;
constexpr std::size_t kMaxPayload = std::numeric_limits<std::uint32_t>::max() - kHeader;
// Sparse index: a point at least every 64 KiB of a segment and every second of receive time.
constexpr std::uint64_t kIndexBytes = 64 << 10;
constexpr std::uint64_t kIndexStampUs = 1'000'000;
constexpr std::size_t kScanChunk = 1 << 20;
constexpr auto kFailureLogEvery = std::chrono::minutes(1);
constexpr auto kRetryPause = std::chrono::milliseconds(100);  // between tries of records a failure holds back
constexpr std::uint32_t kMarkMagic = 0x4C424544;
// Sequence numbers start at 1 and never come near this: a larger one found in the folder (a file name, the mark,
// the reservation) was not written by a spool, and the sums on the numbers below it never wrap.
constexpr std::uint64_t kMaxSeq = std::uint64_t{1} << 62;

constexpr std::string_view kSegmentSuffix = ".seg";
constexpr std::string_view kMarkFile = "liberados";
constexpr std::string_view kLockFile = "spool.lock";
constexpr std::string_view kIdFile = "spool.id";
constexpr std::string_view kIdCopyFile = "spool.id.copia";
constexpr std::string_view kReserveFile = "reservado";
constexpr std::string_view kCorruptFolder = "corrompidos";

std::string reason(int err) { return std::system_category().message(err); }

void count_time(std::atomic<std::uint64_t>& calls, std::atomic<std::uint64_t>& ns,
                steady::time_point started) noexcept {
    const auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now() - started).count();
    calls.fetch_add(1, std::memory_order_relaxed);
    ns.fetch_add(static_cast<std::uint64_t>(spent), std::memory_order_relaxed);
}

void log(const std::string& message, bool danger) noexcept { TRegisterLog::Log(PackageLogLabel, message, danger); }

// Receive times a second or more apart (any order, any values).
bool far_apart(std::int64_t a, std::int64_t b) noexcept {
    const auto ua = static_cast<std::uint64_t>(a);
    const auto ub = static_cast<std::uint64_t>(b);
    return (a > b ? ua - ub : ub - ua) >= kIndexStampUs;
}

// 0 or the errno of the failed write.
int write_all(int fd, const char* p, std::size_t n) noexcept {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

// 0 or the errno of the failed read; fewer bytes than asked only at the end of the file.
int read_all(int fd, char* p, std::size_t n, std::uint64_t at, std::size_t& got) noexcept {
    got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(at + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return 0;
}

int sync_folder(const fs::path& folder) noexcept {
    const platform::fd_owner fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return errno;
    return ::fsync(fd.get()) == 0 ? 0 : errno;
}

std::optional<std::uint64_t> segment_seq(const std::string& name) {
    if (name.size() != 20 + kSegmentSuffix.size() || !name.ends_with(kSegmentSuffix)) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 20; ++i) {
        if (name[i] < '0' || name[i] > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(name[i] - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    if (v >= kMaxSeq) return std::nullopt;
    return v;
}

// A decimal number of 20 digits at most, nothing else.
std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (s.empty() || s.size() > 20) return std::nullopt;
    std::uint64_t v = 0;
    for (const char ch : s) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(ch - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

bool valid_id(std::string_view s) {
    return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

enum class parse_status { record, incomplete, bad };

// The record at p, of which n bytes are at hand; size is set once the length field could be read.
parse_status parse_record(const char* p, std::size_t n, spool_record& r, std::size_t& size) noexcept {
    if (n < kHeader) return parse_status::incomplete;
    size = kHeader + load_raw<std::uint32_t>(p + 4);
    if (n < size) return parse_status::incomplete;
    if (load_raw<std::uint32_t>(p) != platform::crc32c(p + 4, size - 4)) return parse_status::bad;
    r.seq = load_raw<std::uint64_t>(p + 8);
    r.stamp_us = load_raw<std::int64_t>(p + 16);
    r.kind = static_cast<std::uint8_t>(p[24]);
    r.payload = std::string_view(p + kHeader, size - kHeader);
    return parse_status::record;
}

// Whether a valid record follows the bad one at `bad`: then the damage is inside the file, not a torn tail.
// Each record skipped is at least a header long, which bounds the sequence number a later record can carry.
bool valid_record_after(int fd, std::uint64_t bad, std::uint64_t size, std::uint64_t expected) {
    std::vector<char> rest(static_cast<std::size_t>(size - bad));
    std::size_t got = 0;
    read_all(fd, rest.data(), rest.size(), bad, got);
    for (std::size_t q = 1; q + kHeader <= got; ++q) {
        const auto seq = load_raw<std::uint64_t>(rest.data() + q + 8);
        if (seq <= expected || seq > expected + q / kHeader) continue;
        spool_record r;
        std::size_t rsize = 0;
        if (parse_record(rest.data() + q, got - q, r, rsize) == parse_status::record) return true;
    }
    return false;
}

// Moves a damaged segment into `corrupt` and leaves in its place a copy of its first `keep` bytes (no file when
// no record is kept). The original stays in place until the copy replaces it, so a crash midway loses nothing.
// Returns where it went, for the log; `moved` is false when the file stays as it was (its kept records are
// still offered: readers stop at `keep`).
std::string move_aside(const fs::path& corrupt, const fs::path& file, int fd, std::uint64_t keep, bool& moved) {
    moved = false;
    std::error_code ec;
    fs::create_directories(corrupt, ec);
    if (ec) return "não foi movido: " + ec.message();
    fs::path target = corrupt / file.filename();
    for (unsigned n = 1; fs::exists(fs::symlink_status(target, ec)); ++n)
        target = corrupt / (file.filename().string() + "-" + std::to_string(n));
    const std::string where = "movido para " + std::string(kCorruptFolder) + "/" + target.filename().string();
    if (keep <= kFileHeader) {
        fs::rename(file, target, ec);
        if (ec) return "não foi movido: " + ec.message();
        moved = true;
        return where;
    }
    if (::link(file.c_str(), target.c_str()) != 0) {
        fs::copy_file(file, target, ec);
        if (ec) return "não foi movido: " + ec.message();
    }
    const fs::path tmp = file.string() + ".tmp";
    int err = 0;
    {
        const platform::fd_owner out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!out) err = errno;
        std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(keep, kScanChunk)));
        for (std::uint64_t at = 0; err == 0 && at < keep;) {
            std::size_t got = 0;
            err = read_all(fd, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), keep - at)),
                           at, got);
            if (err == 0 && got == 0) err = EIO;
            if (err == 0) err = write_all(out.get(), buf.data(), got);
            at += got;
        }
        if (err == 0 && ::fdatasync(out.get()) != 0) err = errno;
    }
    if (err == 0 && ::rename(tmp.c_str(), file.c_str()) != 0) err = errno;
    if (err != 0) {
        fs::remove(tmp, ec);
        return "copiado para " + std::string(kCorruptFolder) + "/" + target.filename().string() +
               ", mas o original ficou (" + reason(err) + ")";
    }
    moved = true;
    return where;
}

// The release mark: every sequence number below it was released. 0 when there is none.
// A number kept in a small file of its own (the release mark, the reservation); 0 when absent or unreadable.
std::uint64_t read_mark(const fs::path& file, std::string_view unreadable = {}) {
    const platform::fd_owner fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return 0;
    char b[16];
    std::size_t got = 0;
    if (read_all(fd.get(), b, sizeof b, 0, got) != 0 || got == 0) return 0;
    if (got != sizeof b || load_raw<std::uint32_t>(b + 8) != platform::crc32c(b, 8) ||
        load_raw<std::uint32_t>(b + 12) != kMarkMagic || load_raw<std::uint64_t>(b) >= kMaxSeq) {
        if (!unreadable.empty()) log(std::string(unreadable), false);
        return 0;
    }
    return load_raw<std::uint64_t>(b);
}

// Writes such a number in place and syncs it; 0 or the error number.
int write_mark_file(int fd, std::uint64_t value) {
    char b[16];
    store_raw(b, value);
    store_raw(b + 8, platform::crc32c(b, 8));
    store_raw(b + 12, kMarkMagic);
    const ssize_t n = ::pwrite(fd, b, sizeof b, 0);
    if (n != static_cast<ssize_t>(sizeof b)) return n < 0 ? errno : EIO;
    return ::fdatasync(fd) != 0 ? errno : 0;
}

}  // namespace

// Bytes of one file read in chunks: data[begin, end) is not parsed yet, data[0] is at file offset `offset`.
struct spool::chunk {
    std::vector<char> data;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::uint64_t offset = 0;

    void reset(std::uint64_t at) noexcept {
        begin = end = 0;
        offset = at;
    }
    std::uint64_t parsed_offset() const noexcept { return offset + begin; }
    std::uint64_t read_offset() const noexcept { return offset + end; }
    std::size_t unparsed() const noexcept { return end - begin; }

    // Keeps the unparsed bytes and reads after them until `want` are unparsed or the file offset `limit` is
    // reached. Returns 0 or the errno of the read; reading nothing new means the file ends there.
    int fill(int fd, std::uint64_t limit, std::size_t want) {
        if (begin > 0) {
            std::memmove(data.data(), data.data() + begin, unparsed());
            offset += begin;
            end -= begin;
            begin = 0;
        }
        if (read_offset() >= limit) return 0;
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, end + (limit - read_offset())));
        if (data.size() < want) data.resize(want);
        std::size_t got = 0;
        const int err = read_all(fd, data.data() + end, want - end, read_offset(), got);
        end += got;
        return err;
    }
};

// ---------------------------------------------------------------------------------------------------------------
// Opening

spool::options spool::normalized(options o) {
    constexpr std::uint64_t min_segment = kFileHeader + kHeader + 64;
    o.max_bytes = std::max<std::uint64_t>(o.max_bytes, 2 * min_segment);
    // Two segments at least fit under the bound, so that the oldest can always go.
    o.segment_bytes = std::clamp<std::uint64_t>(o.segment_bytes, min_segment, o.max_bytes / 2);
    o.write_threshold = std::max<std::size_t>(o.write_threshold, 1);
    o.max_buffer_bytes = std::max(o.max_buffer_bytes, kHeader);
    o.reserve_ahead = std::max<std::uint64_t>(o.reserve_ahead, 2);
    return o;
}

spool::spool(options opts)
    : opts_(normalized(std::move(opts))), corrupt_folder_(opts_.folder / kCorruptFolder) {
    ids_.push_back({platform::random_hex(16)});  // this process's alone, unless the folder has its own
    spare_id_ = platform::random_hex(16);
    open_folder();
    first_new_seq_ = buffer_first_ = written_end_ = synced_end_ = next_seq_;
    appended_end_.store(next_seq_);
    if (attached_) {  // else said already: the writer takes the folder up when it can
        if (const auto f = open_current(next_seq_))
            report_failure(f);
        else
            durable_ = true;
    }
    last_sync_ = steady::now();
    writer_ = std::thread([this] { writer_loop(); });
    pthread_setname_np(writer_.native_handle(), "spool");
}

spool::~spool() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    writer_.join();
}

fs::path spool::segment_path(std::uint64_t first) const {
    std::string name = std::to_string(first);
    name.insert(0, 20 - std::min<std::size_t>(20, name.size()), '0');
    name += kSegmentSuffix;
    return opts_.folder / name;
}

void spool::open_folder() {
    std::error_code ec;
    fs::create_directories(opts_.folder, ec);
    if (ec) {  // the writer takes it up once it can be made
        log("Spool: falha ao abrir a pasta " + opts_.folder.string() + ": " + ec.message() +
                "; os dados ficam só em memória até ela voltar.",
            true);
        usable_ = true;
        return;
    }
    // Without the lock another process may write the same files: nothing is written then.
    lock_fd_.reset(::open((opts_.folder / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock_fd_ || ::flock(lock_fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        log(lock_fd_ && err == EWOULDBLOCK
                ? "Spool: a pasta " + opts_.folder.string() +
                      " está em uso por outro processo; os dados deste ficam só em memória."
                : "Spool: falha ao travar " + (opts_.folder / kLockFile).string() + ": " + reason(err) +
                      "; os dados deste processo ficam só em memória.",
            true);
        lock_fd_.reset();
        return;
    }
    usable_ = true;
    attached_ = true;
    locked_at_opening_ = true;
    try {
        scan_segments();
    } catch (const std::exception& e) {  // a folder that cannot be listed, or memory: start empty, files kept
        log("Spool: falha ao ler a pasta " + opts_.folder.string() + ": " + e.what(), true);
        std::lock_guard lock(seg_mutex_);
        segments_.clear();
        unreleased_ = 0;
        disk_bytes_ = 0;
    }
    mark_fd_.reset(::open((opts_.folder / kMarkFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    // Past every number the last process may have handed out, then reserve ahead before the first append.
    if (const std::uint64_t reserved = read_mark(opts_.folder / kReserveFile); reserved > next_seq_) {
        std::lock_guard lock(seg_mutex_);
        extend_bits_locked(reserved);
        set_range_locked(next_seq_, reserved);
        disk_end_ = reserved;
        next_seq_ = reserved;
        advance_low_locked();
    }
    load_ids();
    reserve_fd_.reset(::open((opts_.folder / kReserveFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    int err = 0;
    {
        std::lock_guard lock(id_file_mutex_);
        err = write_ids();
    }
    if (err != 0) log_failure({err, "gravar", opts_.folder / kIdFile});
    // Either fails: the first append turns records away under a new identity, until the writer gets both there.
    reserve_limit_ = err == 0 && reserve(next_seq_ + opts_.reserve_ahead) ? reserved_ : next_seq_;
}

// The database may commit a row from memory before its record reaches the disk, so a crash must never let the next
// process hand its number out again under the same identity.
bool spool::reserve(std::uint64_t upto) {
    const fs::path file = opts_.folder / kReserveFile;
    if (!reserve_fd_) reserve_fd_.reset(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    const int err = reserve_fd_ ? write_mark_file(reserve_fd_.get(), upto) : errno;
    if (err != 0) {
        reserve_fd_.reset();  // reopened next time: the folder may come back
        log_failure({err, "gravar", file});
        return false;
    }
    reserved_ = upto;
    return true;
}

// "spool.id": one line per identity whose records may still be in the folder, the current one first, each
// "<id> <first sequence number>"; the first line ends with the unchecked mark while there is one. An id alone
// (older versions) counts from 0, unchecked. A missing or unreadable file gives the folder a new identity.
void spool::load_ids() {
    std::vector<identity_range> found;
    std::uint64_t unchecked = next_seq_;
    const auto parse = [&](const fs::path& file) {
        found.clear();
        unchecked = next_seq_;
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string_view> words;
            for (std::size_t at = 0; at < line.size();) {
                const std::size_t stop = std::min(line.find(' ', at), line.size());
                if (stop > at) words.emplace_back(line.data() + at, stop - at);
                at = stop + 1;
            }
            const bool first = found.empty();
            const auto from = words.size() >= 2 ? parse_number(words[1]) : std::optional<std::uint64_t>(0);
            const auto mark = words.size() == 3 ? parse_number(words[2]) : std::nullopt;
            const bool valid = (first ? !words.empty() && words.size() <= 3 : words.size() == 2) &&
                               valid_id(words[0]) && from && (words.size() != 3 || mark) &&
                               (first || *from < found.back().from);
            if (!valid) {
                found.clear();
                break;
            }
            if (mark) unchecked = std::min(unchecked, std::max<std::uint64_t>(*mark, 1));
            found.push_back({std::string(words[0]), *from});
        }
    };
    parse(opts_.folder / kIdFile);
    if (found.empty()) {
        parse(opts_.folder / kIdCopyFile);
        const std::uint64_t inherited = unreleased_.load();
        if (!found.empty())
            log("Spool: " + std::string(kIdFile) + " ausente ou ilegível em " + opts_.folder.string() +
                    "; as identidades dos registros foram lidas de " + std::string(kIdCopyFile),
                true);
        else if (inherited > 0)
            log("Spool: " + std::string(kIdFile) + " e " + std::string(kIdCopyFile) + " ausentes ou ilegíveis em " +
                    opts_.folder.string() + ": os " + std::to_string(inherited) +
                    " registros herdados não podem ser conferidos com as posições do banco e são gravados de novo "
                    "(os que o banco já tem ficam duplicados)",
                true);
    }
    std::lock_guard lock(id_mutex_);
    if (found.empty()) return;  // the identity made at construction: nobody holds positions of it
    std::reverse(found.begin(), found.end());
    found.front().from = 0;
    // This process's numbers go under the identity made at construction. Another copy of the folder (restored,
    // or cloned with its machine) then never hands out a number this one does under the same identity, and the
    // records a copy holds are checked against the positions of the process that wrote them.
    while (found.size() > 1 && found.back().from >= next_seq_) found.pop_back();  // nothing was written under them
    found.push_back({ids_.back().id, next_seq_});
    for (std::size_t i = 0; i + 1 < found.size(); ++i) found[i].end = found[i + 1].from;
    ids_ = std::move(found);
    // A mark below the folder's end comes from a version that kept one identity across processes: the numbers
    // from it on are checked against the positions before they are trusted.
    unchecked_ = unchecked < next_seq_ ? unchecked : 0;
}

std::string spool::ids_text() const {
    std::string text;
    {
        std::lock_guard lock(id_mutex_);
        const std::uint64_t low = low_mirror_.load(std::memory_order_relaxed);
        for (auto it = ids_.rbegin(); it != ids_.rend(); ++it) {
            text.append(it->id).append(" ").append(std::to_string(it->from));
            if (it == ids_.rbegin() && unchecked_ != 0) text.append(" ").append(std::to_string(unchecked_));
            text.push_back('\n');
            if (it->from <= low) break;  // the older ones hold no record that waits
        }
    }
    return text;
}

namespace {
// Replaces folder/name by a file holding text, through a synced temporary copy; 0 or the error number.
int write_file_synced(const fs::path& folder, std::string_view name, const std::string& text) {
    const fs::path file = folder / name;
    const fs::path temp = folder / (std::string(name) + ".tmp");
    int err = 0;
    {
        const platform::fd_owner fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        err = fd ? write_all(fd.get(), text.data(), text.size()) : errno;
        if (err == 0 && ::fdatasync(fd.get()) != 0) err = errno;
    }
    if (err == 0 && ::rename(temp.c_str(), file.c_str()) != 0) err = errno;
    if (err == 0) err = sync_folder(folder);
    if (err != 0) ::unlink(temp.c_str());
    return err;
}
}  // namespace

int spool::write_ids() {
    const std::string text = ids_text();
    // Two copies, one after the other: a folder that lost one (a partial restore, a hand that cleaned up) still
    // tells whose records it holds, so that the positions keep them from being written twice.
    int err = write_file_synced(opts_.folder, kIdFile, text);
    if (err == 0) err = write_file_synced(opts_.folder, kIdCopyFile, text);
    return err;
}

// One segment file as the scan found it.
struct spool::scanned_segment {
    std::uint64_t first = 0;
    std::uint64_t end = 0;    // one past the last valid record
    std::uint64_t bytes = 0;  // of the valid part
    std::vector<index_point> index;
    std::uint64_t size = 0;            // of the file
    std::optional<std::uint64_t> bad;  // offset of the damage
    std::string what;
    bool record_damage = false;  // a torn tail looks like this
    std::uint64_t cut_records = 0;  // found from the cut on, not kept
    std::uint64_t seen_end = 0;     // one past the last valid record, cut ones included
};

std::string spool::last_writer() const {
    for (const std::string_view name : {kIdFile, kIdCopyFile}) {
        std::ifstream in(opts_.folder / name);
        std::string id;
        if (in >> id && valid_id(id)) return id;
    }
    return {};
}

void spool::scan_segments() {
    const std::uint64_t mark = read_mark(opts_.folder / kMarkFile,
                                         "Spool: marca de registros liberados ilegível; todos os registros do disco "
                                         "serão oferecidos de novo.");
    const auto names = segment_numbers();
    std::vector<scanned_segment> kept;
    std::uint64_t next = std::max<std::uint64_t>(1, mark);  // past every sequence number ever handed out
    bool moved_any = false;
    const std::uint64_t cut = opts_.cut_from ? opts_.cut_from(last_writer()) : 0;
    std::uint64_t cut_records = 0;
    chunk c;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::uint64_t first = names[i];
        const bool last = i + 1 == names.size();
        const fs::path file = segment_path(first);
        // The last one may need its tail cut, so may any past the cut; one that cannot be opened for that is still
        // read.
        platform::fd_owner fd(last || cut != 0 ? ::open(file.c_str(), O_RDWR | O_CLOEXEC) : -1);
        if (!fd) fd.reset(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0) {
            const int err = errno;
            bool moved = false;
            const std::string where = move_aside(corrupt_folder_, file, -1, 0, moved);
            log("Spool: arquivo " + file.filename().string() + " ilegível (" + reason(err) + "); " + where, true);
            moved_any = moved_any || moved;
            next = std::max(next, first + 1);
            continue;
        }
        scanned_segment s = read_segment(fd.get(), first, static_cast<std::uint64_t>(st.st_size),
                                         kept.empty() ? 0 : kept.back().end, cut, c);
        if (s.bad) next = std::max(next, mend_segment(s, fd.get(), last, moved_any));
        next = std::max({next, s.end, s.seen_end});
        if (s.cut_records > 0 && !s.bad && s.end > first) {
            // Not offered in this run, whether the cut holds or not; records a failed cut leaves in the file are
            // offered at a later opening (stored twice, never lost).
            if (::ftruncate(fd.get(), static_cast<off_t>(s.bytes)) == 0) ::fdatasync(fd.get());
        }
        cut_records += s.cut_records;
        if (s.end == first || s.end <= mark) {  // nothing left to offer
            std::error_code ec;
            fs::remove(file, ec);
            continue;
        }
        kept.push_back(std::move(s));
    }
    if (moved_any) sync_folder(corrupt_folder_);
    sync_folder(opts_.folder);
    if (cut_records > 0)
        log("Spool: " + std::to_string(cut_records) + " registros a partir do número " + std::to_string(cut) +
                " cortados: suas mensagens não tinham sido liberadas e chegam de novo",
            false);
    recovered_end_ = std::max<std::uint64_t>(1, mark);
    for (const auto& s : kept) recovered_end_ = std::max(recovered_end_, s.end);
    adopt_segments(kept, mark, next);
}

std::vector<std::uint64_t> spool::segment_numbers() const {
    std::vector<std::uint64_t> names;
    for (const auto& entry : fs::directory_iterator(opts_.folder)) {
        const std::string name = entry.path().filename().string();
        std::error_code ec;
        if (name.ends_with(".tmp")) {  // a copy cut short by a crash: its original is still there
            fs::remove(entry.path(), ec);
            continue;
        }
        if (const auto seq = segment_seq(name); seq && entry.is_regular_file(ec)) names.push_back(*seq);
    }
    std::sort(names.begin(), names.end());
    return names;
}

spool::scanned_segment spool::read_segment(int fd, std::uint64_t first, std::uint64_t size, std::uint64_t after,
                                           std::uint64_t cut, chunk& c) {
    scanned_segment s{first, first, 0, {}, size, std::nullopt, {}, false, 0, first};
    if (size == 0) return s;  // created, never written: nothing to keep
    if (first < after) {
        s.bad = 0;
        s.what = "numeração fora de ordem";
        return s;
    }
    if (size < kFileHeader) {
        s.bad = 0;
        s.what = "cabeçalho incompleto";
        s.record_damage = true;
        return s;
    }
    char magic[kFileHeader];
    std::size_t got = 0;
    if (const int err = read_all(fd, magic, sizeof magic, 0, got);
        err != 0 || std::memcmp(magic, kMagic, sizeof magic) != 0) {
        s.bad = 0;
        s.what = err != 0 ? "erro de leitura: " + reason(err) : "cabeçalho inválido";
        return s;
    }
    // Records, in order, each with the next sequence number.
    s.bytes = kFileHeader;
    c.reset(kFileHeader);
    index_point point{first, kFileHeader, 0};
    for (;;) {
        spool_record r;
        std::size_t rsize = 0;
        const auto status = parse_record(c.data.data() + c.begin, c.unparsed(), r, rsize);
        if (status == parse_status::record && r.seq == s.seen_end) {
            ++s.seen_end;
            if (cut != 0 && r.seq >= cut) {
                c.begin += rsize;
                ++s.cut_records;
                continue;
            }
            const std::uint64_t at = c.parsed_offset();
            if (s.index.empty() || at - point.offset >= kIndexBytes || far_apart(r.stamp_us, point.stamp_us)) {
                point = {r.seq, at, r.stamp_us};
                s.index.push_back(point);
            }
            c.begin += rsize;
            ++s.end;
            s.bytes = c.parsed_offset();
            continue;
        }
        if (status == parse_status::incomplete && c.read_offset() < size) {
            const std::uint64_t before = c.read_offset();
            if (const int err = c.fill(fd, size, std::max(kScanChunk, rsize)); err != 0) {
                s.bad = c.parsed_offset();
                s.what = "erro de leitura: " + reason(err);
                return s;
            }
            if (c.read_offset() > before) continue;
            // The file ended before its size said: like a torn tail.
        }
        if (status == parse_status::incomplete && c.unparsed() == 0 && c.read_offset() >= size) return s;
        s.bad = c.parsed_offset();
        s.what = status == parse_status::bad      ? "registro inválido"
                 : status == parse_status::record ? "registro fora de sequência"
                                                  : "registro incompleto";
        s.record_damage = true;
        return s;
    }
}

std::uint64_t spool::mend_segment(const scanned_segment& s, int fd, bool last, bool& moved_any) {
    const fs::path file = segment_path(s.first);
    const std::string name = file.filename().string();
    if (last && s.record_damage && !valid_record_after(fd, *s.bad, s.size, s.seen_end)) {
        // A torn tail: the write in progress at the stop. Cut it.
        const bool cut = ::ftruncate(fd, static_cast<off_t>(s.bytes)) == 0;
        const std::string why = cut ? std::string() : reason(errno);
        if (cut) ::fdatasync(fd);
        log("Spool: final incompleto de " + name + (cut ? " cortado" : " ignorado") + " na posição " +
                std::to_string(s.bytes) + " (" + std::to_string(s.size - s.bytes) + " bytes descartados" +
                (cut ? ")" : "; não foi possível cortá-lo: " + why + ")"),
            false);
    } else {
        bool moved = false;
        const std::string where = move_aside(corrupt_folder_, file, fd, s.bytes, moved);
        log("Spool: " + s.what + " em " + name + " na posição " + std::to_string(*s.bad) + "; " +
                std::to_string(s.end - s.first) + " registros anteriores mantidos; arquivo " + where,
            true);
        moved_any = moved_any || moved;
    }
    // Records that followed the damage had numbers of their own: stay past them.
    return s.seen_end + (s.size - std::min(s.size, s.bytes)) / kHeader + 1;
}

void spool::adopt_segments(std::vector<scanned_segment>& kept, std::uint64_t mark, std::uint64_t next) {
    next_seq_ = next;
    std::uint64_t recovered = 0;
    std::lock_guard lock(seg_mutex_);
    bits_base_ = (kept.empty() ? next : std::max(kept.front().first, mark)) & ~std::uint64_t{63};
    low_ = bits_base_;
    disk_end_ = next;
    extend_bits_locked(next);
    set_range_locked(bits_base_, next);  // gaps, and records below the mark
    for (auto& s : kept) {
        const std::uint64_t from = std::max(s.first, mark);
        for (std::uint64_t seq = from; seq < s.end; ++seq) clear_bit_locked(seq);
        segment& seg = segments_[s.first];
        seg.end = s.end;
        seg.bytes = s.bytes;
        seg.unreleased = s.end - from;
        seg.sealed = true;
        seg.index = std::move(s.index);
        unreleased_ += seg.unreleased;
        disk_bytes_ += seg.bytes;
        recovered += seg.unreleased;
    }
    advance_low_locked();
    if (recovered > 0)
        log("Spool: " + std::to_string(recovered) + " registros pendentes recuperados de " +
                std::to_string(kept.size()) + " segmentos em " + opts_.folder.string(),
            false);
}

// ---------------------------------------------------------------------------------------------------------------
// Appending

std::uint64_t spool::append(std::uint8_t kind, std::int64_t stamp_us, std::string_view payload) {
    return append(kind, stamp_us, std::span<const std::string_view>(&payload, 1));
}

std::uint64_t spool::append(std::uint8_t kind, std::int64_t stamp_us, std::span<const std::string_view> parts) {
    bool buffered;
    return append(kind, stamp_us, parts, buffered);
}

std::uint64_t spool::append(std::uint8_t kind, std::int64_t stamp_us, std::span<const std::string_view> parts,
                            bool& buffered, bool sole_copy) {
    std::size_t payload_size = 0;
    for (const auto part : parts) payload_size += part.size();
    if (payload_size > kMaxPayload)
        throw std::length_error("spool: registro de " + std::to_string(payload_size) + " bytes");
    const std::size_t size = kHeader + payload_size;
    std::uint64_t seq;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        seq = next_seq_++;
        if (seq == buffer_first_) {
            buffer_since_ = steady::now();  // the writer's interval starts with the first record
            wake = true;
        }
        // Not reserved on disk: the number may be handed out again by the next process under the folder's
        // identity. A new one covers it (and the numbers after it) until the writer has put that one in the folder.
        if (seq >= reserve_limit_) [[unlikely]] {
            if (!detoured_) {
                detoured_ = true;
                reserve_limit_ = 0;
                std::lock_guard ids(id_mutex_);
                ids_.back().end = seq;
                ids_.push_back({std::exchange(spare_id_, {}), seq});
            }
            buffer_full_ = true;
        }
        const std::size_t at = buffer_.size();
        // The writer is that far behind: turn records away (it counts them as failed) until it takes the buffer,
        // so that the buffer holds only consecutive records.
        buffered = !buffer_full_ && at + size <= opts_.max_buffer_bytes;
        if (buffered) {
            buffer_.resize(at + size);
            char* p = buffer_.data() + at;
            store_raw<std::uint32_t>(p, 0);  // the writer fills in the CRC
            store_raw(p + 4, static_cast<std::uint32_t>(payload_size));
            store_raw(p + 8, seq);
            store_raw(p + 16, stamp_us);
            p[24] = static_cast<char>(kind);
            p += kHeader;
            for (const auto part : parts) {
                if (!part.empty()) std::memcpy(p, part.data(), part.size());
                p += part.size();
            }
            if (at < opts_.write_threshold && at + size >= opts_.write_threshold) wake = true;
            if (sole_copy) {
                if (!sole_.empty() && sole_.back().second == seq)
                    ++sole_.back().second;
                else
                    sole_.emplace_back(seq, seq + 1);
            }
        } else {
            buffer_full_ = true;
        }
        appended_end_.store(next_seq_, std::memory_order_release);
    }
    if (wake) wake_.notify_one();
    return seq;
}

void spool::flush() {
    std::uint64_t end;
    {
        std::lock_guard lock(mutex_);
        end = next_seq_;
    }
    wait_processed(end, true);
}

void spool::wait_processed(std::uint64_t end, bool sync) {
    while (!write_through(end, sync, steady::now() + std::chrono::hours(1))) {
        std::lock_guard lock(mutex_);
        if (stop_) return;
    }
}

bool spool::write_through(std::uint64_t end, bool sync, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    auto& target = sync ? sync_target_ : write_target_;
    const auto& done = sync ? synced_end_ : written_end_;
    if (done >= end) return true;
    if (target < end) {
        target = end;
        wake_.notify_one();
    }
    return processed_.wait_until(lock, deadline, [&] { return done >= end || stop_; }) && done >= end;
}

bool spool::wait_written(std::uint64_t end, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return processed_.wait_until(lock, deadline, [&] { return written_end_ >= end || stop_; }) && written_end_ >= end;
}

// ---------------------------------------------------------------------------------------------------------------
// The writer thread

void spool::writer_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // A reason to write: the interval since the first buffered record, a due sync, a large buffer, a flush or
        // a reader waiting, the stop. Held records are tried again at their own pace, whatever waits for them.
        for (;;) {
            if (!held_.empty() && !stop_) {
                const auto now = steady::now();
                if (now >= retry_at_) break;
                if (opts_.on_gauges && now >= last_gauges_ + std::chrono::seconds(1)) {
                    lock.unlock();
                    publish_gauges();
                    lock.lock();
                    continue;
                }
                wake_.wait_until(lock, retry_at_);
                continue;
            }
            if (stop_ || sync_target_ > synced_end_ || write_target_ > written_end_ ||
                buffer_.size() >= opts_.write_threshold)
                break;
            auto deadline = steady::time_point::max();
            if (buffer_first_ < next_seq_) deadline = buffer_since_ + opts_.write_interval;  // buffered or turned away
            if (unsynced_) deadline = std::min(deadline, last_sync_ + opts_.sync_interval);
            if (opts_.on_gauges) {
                const auto due = last_gauges_ + std::chrono::seconds(1);
                if (steady::now() >= due) {
                    lock.unlock();
                    publish_gauges();
                    lock.lock();
                    continue;
                }
                deadline = std::min(deadline, due);
            }
            if (deadline == steady::time_point::max()) {
                wake_.wait(lock);
            } else {
                if (steady::now() >= deadline) break;
                wake_.wait_until(lock, deadline);
            }
        }
        const bool stopping = stop_;
        const bool sync_asked = stopping || sync_target_ > synced_end_;
        std::swap(buffer_, spare_);
        buffer_full_ = false;
        const std::uint64_t first = buffer_first_;
        const std::uint64_t end = next_seq_;
        buffer_first_ = next_seq_;
        const bool detoured = detoured_;
        lock.unlock();
        stopping_ = stopping;

        renew_reservation();  // before the group: a slow write must not let the appends reach the reservation
        const bool clear = write_held();
        if (first < end) {
            std::uint64_t seq = first;
            const std::size_t at = clear ? write_group(spare_, seq, end, detoured) : 0;  // else behind the held runs
            hold(spare_, at, seq, end, detoured);
        }
        spare_.clear();
        renew_reservation();
        const auto now = steady::now();
        const bool sync = sync_asked || now >= last_sync_ + opts_.sync_interval;  // also when the interval is 0
        if (sync) {
            // Back to durable once a sync finds a segment open and nothing failed or waits since the last one.
            const bool synced = !unsynced_ || sync_current();
            hold(spare_, 0, end, end, false);  // what a failed sync took back goes ahead
            give_up_held(now);
            if (synced && !failed_since_sync_ && held_.empty() && current_fd_) note_success();
            failed_since_sync_ = false;
            unsynced_ = false;
            last_sync_ = now;
            write_mark();
        }
        // Every record below done is written (synced when nothing waits for a sync) or failed; held ones are not.
        if (!sync) give_up_held(now);
        const std::uint64_t done = held_.empty() ? end : held_.front().first;
        if (!unsynced_ && opts_.on_synced) opts_.on_synced(done);

        lock.lock();
        written_end_ = std::max(written_end_, done);
        if (sync) {
            synced_end_ = std::max(synced_end_, done);
            std::erase_if(sole_, [&](const auto& r) { return r.second <= done; });  // a later failure spares them
        }
        processed_.notify_all();
        if (stopping && buffer_.empty()) break;
    }
    lock.unlock();
    if (opts_.on_gauges) publish_gauges();
}

void spool::publish_gauges() noexcept {
    last_gauges_ = steady::now();
    try {
        opts_.on_gauges(read_gauges());
    } catch (...) {  // figures only: the writer goes on
    }
}

// Keeps the reservation half of reserve_ahead or more ahead of the appends, and ends a detour once its identity and
// a reservation are in the folder.
void spool::renew_reservation() {
    if (!usable_ || (!attached_ && !attach())) return;
    std::uint64_t next;
    bool detoured;
    bool spare_taken;
    {
        std::lock_guard lock(mutex_);
        next = next_seq_;
        detoured = detoured_;
        spare_taken = spare_id_.empty();
    }
    if (!detoured && next + opts_.reserve_ahead / 2 <= reserved_) return;
    std::string spare;
    try {
        if (spare_taken) spare = platform::random_hex(16);
    } catch (const std::exception&) {
        return;  // stays detoured; tried again with the next group
    }
    if (detoured) {
        std::lock_guard file(id_file_mutex_);
        if (const int err = write_ids(); err != 0) {
            report_failure({err, "gravar", opts_.folder / kIdFile});
            return;
        }
    }
    if (!reserve(next + opts_.reserve_ahead)) return;
    std::lock_guard lock(mutex_);
    if (detoured_ && !detoured) return;  // one began meanwhile: its identity goes to the folder first
    detoured_ = false;
    reserve_limit_ = reserved_;
    if (spare_id_.empty()) spare_id_ = std::move(spare);
}

// Only a folder without spool files of its own is taken up: files that appeared meanwhile wait for a restart,
// which scans them.
bool spool::attach() {
    std::error_code ec;
    fs::create_directories(opts_.folder, ec);
    if (ec) {
        report_failure({ec.value(), "criar a pasta", opts_.folder});
        return false;
    }
    const fs::path lock_file = opts_.folder / kLockFile;
    lock_fd_.reset(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock_fd_ || ::flock(lock_fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        report_failure({errno, "travar", lock_file});
        lock_fd_.reset();
        return false;
    }
    for (fs::directory_iterator it(opts_.folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == kIdFile || name == kIdCopyFile || name == kReserveFile || name == kMarkFile || segment_seq(name)) {
            log("Spool: a pasta " + opts_.folder.string() + " voltou com arquivos de spool (" + name +
                    "); eles ficam para o próximo início e os dados deste processo, só em memória.",
                true);
            usable_ = false;
            lock_fd_.reset();
            return false;
        }
    }
    if (ec) {
        report_failure({ec.value(), "ler a pasta", opts_.folder});
        lock_fd_.reset();
        return false;
    }
    {
        // Numbers from here on wait for a reservation; this process's identity becomes the folder's.
        std::lock_guard lock(mutex_);
        reserve_limit_ = std::min(reserve_limit_, next_seq_);
    }
    std::lock_guard file(id_file_mutex_);
    if (const int err = write_ids(); err != 0) {
        report_failure({err, "gravar", opts_.folder / kIdFile});
        lock_fd_.reset();
        return false;
    }
    mark_fd_.reset(::open((opts_.folder / kMarkFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    attached_ = true;
    return true;
}

std::size_t spool::write_group(std::vector<char>& group, std::uint64_t& seq, std::uint64_t group_end,
                               bool detoured) {
    std::size_t pos = 0;
    while (pos < group.size()) {
        if (!current_fd_) {
            make_room(kFileHeader);
            if (const auto f = open_current(seq)) {
                report_failure(f);
                return pos;
            }
        }
        // The run of records that still fits in the current segment; a record larger than a segment gets one to
        // itself.
        std::size_t end = pos;
        while (end < group.size()) {
            const std::size_t rsize = kHeader + load_raw<std::uint32_t>(group.data() + end + 4);
            const std::uint64_t at = current_bytes_ + (end - pos);
            if (at + rsize > opts_.segment_bytes && at > kFileHeader) break;
            end += rsize;
        }
        if (end == pos) {
            seal_current();
            if (taken_back_) return pos;  // its sync failed: what it took back goes first
            continue;
        }
        if (!make_room(end - pos)) {  // the current segment itself had to go
            if (taken_back_) return pos;
            continue;
        }

        const std::uint64_t run_first = seq;
        run_points_.clear();
        for (std::size_t p = pos; p < end; ++seq) {
            char* r = group.data() + p;
            const std::size_t rsize = kHeader + load_raw<std::uint32_t>(r + 4);
            store_raw(r, platform::crc32c(r + 4, rsize - 4));
            const std::uint64_t at = current_bytes_ + (p - pos);
            const auto stamp = load_raw<std::int64_t>(r + 16);
            if (at == kFileHeader || at - last_point_.offset >= kIndexBytes || far_apart(stamp, last_point_.stamp_us)) {
                last_point_ = {seq, at, stamp};
                run_points_.push_back(last_point_);
            }
            p += rsize;
        }
        const auto started = steady::now();
        const int err = write_all(current_fd_.get(), group.data() + pos, end - pos);
        count_time(writes_, write_ns_, started);
        if (err != 0) {
            // Cut off what part of the run got in; the records before it in this segment stay.
            const int cut = ::ftruncate(current_fd_.get(), static_cast<off_t>(current_bytes_));
            (void)cut;  // if even that fails, the next start finds a damaged tail and handles it
            seq = run_first;
            report_failure({err, "gravar", segment_path(current_first_)});
            abandon_current(false);
            return pos;
        }
        commit_run(run_first, seq, end - pos);
        if (opts_.resync_unsynced && opts_.retry_for.count() > 0)
            unsynced_copy_.insert(unsynced_copy_.end(), group.data() + pos, group.data() + end);
        unsynced_ = true;
        if (opts_.on_written) opts_.on_written(seq);
        pos = end;
    }
    if (seq < group_end) {  // turned away by a full buffer or past the reservation
        seal_current();      // the next record does not follow the last one of this segment
        fail_records(seq, group_end);
        seq = group_end;
        durable_ = false;
        log_trouble(detoured ? "Spool: a reserva de numeração em " + (opts_.folder / kReserveFile).string() +
                                   " não foi renovada a tempo; os novos registros ficam só em memória, sob uma nova "
                                   "identidade, até o disco voltar (" +
                                   std::to_string(failed_.load()) + " registros sem cópia em disco até agora)."
                             : "Spool: o disco não acompanha a coleta (" +
                                   std::to_string(opts_.max_buffer_bytes >> 20) + " MiB à espera de gravação); " +
                                   std::to_string(failed_.load()) +
                                   " registros sem cópia em disco até agora (a coleta continua em memória).");
    }
    return pos;
}

void spool::hold(const std::vector<char>& group, std::size_t at, std::uint64_t seq, std::uint64_t group_end,
                 bool detoured) {
    if (seq >= group_end && !taken_back_) return;  // all written
    const auto now = steady::now();
    if (held_.empty()) held_since_ = now;
    if (seq < group_end) held_.push_back({std::vector<char>(group.begin() + at, group.end()), seq, group_end, detoured});
    if (taken_back_) {
        held_.push_front(std::move(*taken_back_));
        taken_back_.reset();
    }
    retry_at_ = now + kRetryPause;
}

bool spool::write_held() {
    while (!held_.empty()) {
        held_run run = std::move(held_.front());
        held_.pop_front();
        std::uint64_t seq = run.first;
        const std::size_t at = write_group(run.bytes, seq, run.end, run.detoured);
        const bool refused = seq < run.end || taken_back_;
        if (seq < run.end) {
            run.bytes.erase(run.bytes.begin(), run.bytes.begin() + static_cast<std::ptrdiff_t>(at));
            run.first = seq;
            held_.push_front(std::move(run));
        }
        if (taken_back_) {
            held_.push_front(std::move(*taken_back_));
            taken_back_.reset();
        }
        if (refused) {
            retry_at_ = steady::now() + kRetryPause;
            return false;
        }
    }
    return true;
}

void spool::give_up_held(std::chrono::steady_clock::time_point now) {
    if (held_.empty()) return;
    if (!holding()) {
        fail_held();
        return;
    }
    if (now - held_since_ < opts_.retry_for && held_bytes() <= opts_.max_buffer_bytes) return;
    const std::uint64_t n = held_.back().end - held_.front().first;
    fail_held();
    memory_only_ = true;
    log("Spool: o disco recusou por " + std::to_string((now - held_since_) / std::chrono::milliseconds(1)) +
            " ms os registros retidos em " + opts_.folder.string() + "; " + std::to_string(n) +
            " registros ficam só em memória, e também os próximos que o disco recusar, até ele voltar.",
        true);
}

void spool::fail_held() {
    for (const held_run& r : held_) fail_records(r.first, r.end);
    held_.clear();
}

bool spool::holding() const noexcept { return opts_.retry_for.count() > 0 && !memory_only_ && !stopping_; }

std::uint64_t spool::held_bytes() const noexcept {
    std::uint64_t n = 0;
    for (const held_run& r : held_) n += r.bytes.size();
    return n;
}

void spool::commit_run(std::uint64_t first, std::uint64_t end, std::uint64_t bytes) {
    current_bytes_ += bytes;
    current_end_ = end;
    std::lock_guard lock(seg_mutex_);
    extend_bits_locked(end);
    segment& s = segments_[current_first_];
    const std::uint64_t waiting = (end - first) - count_set_locked(first, end);
    s.unreleased += waiting;
    s.end = end;
    s.bytes += bytes;
    s.index.insert(s.index.end(), run_points_.begin(), run_points_.end());
    unreleased_ += waiting;
    disk_bytes_ += bytes;
    disk_end_ = std::max(disk_end_, end);
    advance_low_locked();
}

spool::failure spool::open_current(std::uint64_t first) {
    if (!usable_ || !attached_) return {EBUSY, "usar a pasta", opts_.folder};
    std::error_code ec;
    fs::create_directories(opts_.folder, ec);  // the folder may have been removed under us
    if (ec) return {ec.value(), "criar a pasta", opts_.folder};
    const fs::path file = segment_path(first);
    platform::fd_owner fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    int err = fd ? write_all(fd.get(), kMagic, sizeof kMagic) : errno;
    if (err == 0) err = sync_folder(opts_.folder);  // the name survives a crash before the first sync
    if (err != 0) {
        if (fd) ::unlink(file.c_str());
        return {err, "criar", file};
    }
    current_fd_ = std::move(fd);
    unsynced_copy_.clear();
    current_first_ = current_end_ = current_synced_end_ = first;
    current_bytes_ = current_synced_bytes_ = kFileHeader;
    last_point_ = {first, kFileHeader, 0};
    std::lock_guard lock(seg_mutex_);
    segment& s = segments_[first];
    s.end = first;
    s.bytes = kFileHeader;
    disk_bytes_ += kFileHeader;
    return {};
}

bool spool::sync_current() {
    if (!current_fd_) return true;
    const auto started = steady::now();
    const int err = ::fdatasync(current_fd_.get()) == 0 ? 0 : errno;
    count_time(syncs_, sync_ns_, started);
    if (err == 0) {
        current_synced_bytes_ = current_bytes_;
        current_synced_end_ = current_end_;
        unsynced_copy_.clear();
        unsynced_ = false;
        return true;
    }
    report_failure({err, "sincronizar", segment_path(current_first_)});
    abandon_current(true);
    return false;
}

// Gives up the current segment after a failure. What was synced stays in it. What was written since cannot be
// synced now (after a failed fdatasync it never can: the kernel may have dropped the pages while a second call
// reports success): unless resync_unsynced it stays as written, else it is held (or failed) and cut off as far as
// the disk lets us. The next write group starts a new segment.
void spool::abandon_current(bool sync_failed) {
    // Tried even when they stay: what a sync still takes survives a power loss too.
    const bool unsyncable =
        current_bytes_ > current_synced_bytes_ && (sync_failed || ::fdatasync(current_fd_.get()) != 0);
    if (unsyncable && opts_.resync_unsynced) {
        if (holding())
            take_back_unsynced();
        else
            fail_records(current_synced_end_, current_end_);
        if (::ftruncate(current_fd_.get(), static_cast<off_t>(current_synced_bytes_)) == 0)
            ::fdatasync(current_fd_.get());
        std::lock_guard lock(seg_mutex_);
        if (auto it = segments_.find(current_first_); it != segments_.end()) {
            disk_bytes_ -= it->second.bytes - current_synced_bytes_;
            it->second.bytes = current_synced_bytes_;
            it->second.end = current_synced_end_;
            std::erase_if(it->second.index, [&](const index_point& p) { return p.seq >= current_synced_end_; });
        }
        current_bytes_ = current_synced_bytes_;
        current_end_ = current_synced_end_;
    }
    unsynced_copy_.clear();
    current_fd_.reset();
    unsynced_ = false;
    durable_ = false;
    mark_sealed(std::exchange(current_first_, 0));
}

// The records written since the last sync leave the segment's count and go back to be written again; their
// numbers are no longer on disk, so a release meanwhile only marks them.
void spool::take_back_unsynced() {
    taken_back_ = held_run{std::move(unsynced_copy_), current_synced_end_, current_end_, false};
    unsynced_copy_ = {};
    std::vector<fs::path> unlink;
    std::lock_guard lock(seg_mutex_);
    for (std::uint64_t seq = current_synced_end_; seq < current_end_; ++seq)
        if (!released_locked(seq)) count_release_locked(seq, unlink);
    disk_end_ = std::min(disk_end_, current_synced_end_);
}

void spool::seal_current() {
    if (!current_fd_) return;
    if (current_bytes_ > current_synced_bytes_ && !sync_current()) return;  // given up, sealed already
    current_fd_.reset();
    mark_sealed(std::exchange(current_first_, 0));
}

// Deletes the oldest segments until `bytes` more fit under max_bytes; their unreleased records are dropped.
// Returns false when the current segment itself had to go (the caller starts a new one).
bool spool::make_room(std::uint64_t bytes) {
    // The only path that drops accepted rows while the disk works: say how many.
    struct report_drops {
        const spool& s;
        const std::uint64_t before = s.dropped_.load();
        ~report_drops() {
            if (const std::uint64_t n = s.dropped_.load() - before; n > 0)
                log("Spool cheio (" + std::to_string(s.opts_.max_bytes >> 20) + " MB): " + std::to_string(n) +
                        " registros mais antigos ainda não gravados descartados",
                    true);
        }
    } drops{*this};
    for (;;) {
        std::vector<fs::path> unlink;
        bool drop_current = false;
        {
            std::lock_guard lock(seg_mutex_);
            if (disk_bytes_.load() + bytes <= opts_.max_bytes || segments_.empty()) return true;
            const auto it = segments_.begin();
            if (current_fd_ && it->first == current_first_) {
                if (current_end_ == current_first_) return true;  // only a record larger than the bound: let it in
                drop_current = true;
            } else {
                drop_locked(it, unlink);
            }
        }
        if (drop_current) {  // close it first; then it goes like any other
            const std::uint64_t first = current_first_;
            seal_current();
            std::lock_guard lock(seg_mutex_);
            if (const auto it = segments_.find(first); it != segments_.end()) drop_locked(it, unlink);
        }
        remove_files(unlink);
        if (drop_current) return false;
    }
}

void spool::write_mark() {
    const std::uint64_t mark = low_mirror_.load(std::memory_order_relaxed);
    if (mark == mark_written_ || !attached_) return;
    const fs::path file = opts_.folder / kMarkFile;
    if (!mark_fd_) mark_fd_.reset(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    const int err = mark_fd_ ? write_mark_file(mark_fd_.get(), mark) : errno;
    if (err != 0) {
        mark_fd_.reset();  // reopened next time: the folder may come back
        log_failure({err, "gravar", file});  // records stay durable: a crash only offers released ones again
        return;
    }
    mark_written_ = mark;
}

void spool::fail_records(std::uint64_t from, std::uint64_t to) {
    if (from >= to) return;
    if (opts_.on_failed) opts_.on_failed(from, to);
    failed_ += to - from;
    failed_since_sync_ = true;
    std::vector<fs::path> unlink;
    {
        std::lock_guard lock(seg_mutex_);
        extend_bits_locked(to);
        for (std::uint64_t seq = std::max(from, bits_base_); seq < to; ++seq) {
            if (set_bit_locked(seq) && seq < disk_end_) count_release_locked(seq, unlink);
        }
        disk_end_ = std::max(disk_end_, to);
        advance_low_locked();
    }
    remove_files(unlink);
    std::uint64_t lost = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [sfrom, sto] : sole_)
            if (sfrom < to && from < sto) lost += std::min(to, sto) - std::max(from, sfrom);
    }
    if (lost > 0) sole_lost_ += lost;
}

void spool::report_failure(const failure& f) {
    durable_ = false;
    log_failure(f);
}

void spool::log_failure(const failure& f) {
    if (!trouble_due()) return;
    log("Spool: falha ao " + std::string(f.what) + " " + f.file.string() + ": " + reason(f.err) + "; " +
            std::to_string(failed_.load()) +
            " registros sem cópia em disco até agora (a coleta continua em memória).",
        true);
}

void spool::log_trouble(const std::string& message) {
    if (trouble_due()) log(message, true);
}

// Trouble is logged when it starts and then once a minute while it lasts.
bool spool::trouble_due() {
    const auto now = steady::now();
    if (failing_ && now - last_failure_log_ < kFailureLogEvery) return false;
    failing_ = true;
    last_failure_log_ = now;
    return true;
}

void spool::note_success() {
    durable_ = true;
    memory_only_ = false;
    if (!failing_) return;
    failing_ = false;
    log("Spool: gravação em disco retomada em " + opts_.folder.string() + " (" + std::to_string(failed_.load()) +
            " registros ficaram sem cópia em disco).",
        false);
}

// ---------------------------------------------------------------------------------------------------------------
// Releases and segments

void spool::release(std::uint64_t seq) { release(std::span<const std::uint64_t>(&seq, 1)); }

void spool::release(std::span<const std::uint64_t> seqs) {
    std::vector<fs::path> unlink;
    {
        const std::uint64_t appended = appended_end_.load(std::memory_order_acquire);
        std::lock_guard lock(seg_mutex_);
        for (const std::uint64_t seq : seqs) {
            if (seq < bits_base_ || seq >= appended) continue;
            extend_bits_locked(seq + 1);
            if (!set_bit_locked(seq)) continue;
            // Not in a file yet: the writer counts only what is still unreleased when it writes.
            if (seq < disk_end_) count_release_locked(seq, unlink);
        }
        advance_low_locked();
    }
    remove_files(unlink);
}

void spool::drop_locked(std::map<std::uint64_t, segment>::iterator it, std::vector<fs::path>& unlink) {
    dropped_ += it->second.unreleased;
    set_range_locked(it->first, it->second.end);
    erase_segment_locked(it, unlink);
    advance_low_locked();
}

void spool::mark_sealed(std::uint64_t first) {
    std::vector<fs::path> unlink;
    {
        std::lock_guard lock(seg_mutex_);
        const auto it = segments_.find(first);
        if (it == segments_.end()) return;
        it->second.sealed = true;
        if (it->second.unreleased == 0) erase_segment_locked(it, unlink);
    }
    remove_files(unlink);
}

// One record of a segment no longer waits; a sealed segment with none waiting goes.
void spool::count_release_locked(std::uint64_t seq, std::vector<fs::path>& unlink) {
    auto it = segments_.upper_bound(seq);
    if (it == segments_.begin()) return;
    --it;
    if (seq >= it->second.end || it->second.unreleased == 0) return;
    --it->second.unreleased;
    --unreleased_;
    if (it->second.unreleased == 0 && it->second.sealed) erase_segment_locked(it, unlink);
}

// The file itself is unlinked by the caller once the lock is let go; a reader that still has it open reads on.
void spool::erase_segment_locked(std::map<std::uint64_t, segment>::iterator it, std::vector<fs::path>& unlink) {
    unreleased_ -= it->second.unreleased;
    disk_bytes_ -= it->second.bytes;
    unlink.push_back(segment_path(it->first));
    segments_.erase(it);
}

void spool::remove_files(const std::vector<fs::path>& files) noexcept {
    for (const auto& f : files) ::unlink(f.c_str());
}

void spool::extend_bits_locked(std::uint64_t end) {
    while (bits_base_ + 64 * bits_.size() < end) bits_.push_back(0);
}

bool spool::set_bit_locked(std::uint64_t seq) {
    auto& word = bits_[(seq - bits_base_) / 64];
    const std::uint64_t bit = std::uint64_t{1} << (seq % 64);
    if (word & bit) return false;
    word |= bit;
    return true;
}

bool spool::released_locked(std::uint64_t seq) const {
    if (seq < bits_base_) return true;
    const std::uint64_t word = (seq - bits_base_) / 64;
    return word < bits_.size() && ((bits_[word] >> (seq % 64)) & 1) != 0;
}

void spool::drop_released(std::vector<spool_record>& records) const {
    std::lock_guard lock(seg_mutex_);
    std::erase_if(records, [&](const spool_record& r) { return released_locked(r.seq); });
}

void spool::clear_bit_locked(std::uint64_t seq) { bits_[(seq - bits_base_) / 64] &= ~(std::uint64_t{1} << (seq % 64)); }

namespace {
// Bits lo .. lo+n-1 of a word.
constexpr std::uint64_t bit_mask(unsigned lo, unsigned n) noexcept {
    return (n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1) << lo;
}
}  // namespace

void spool::set_range_locked(std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t seq = std::max(from, bits_base_); seq < to;) {
        const unsigned lo = seq % 64;
        const auto n = static_cast<unsigned>(std::min<std::uint64_t>(64 - lo, to - seq));
        bits_[(seq - bits_base_) / 64] |= bit_mask(lo, n);
        seq += n;
    }
}

// Released among [from, to); everything below the bit words counts as released.
std::uint64_t spool::count_set_locked(std::uint64_t from, std::uint64_t to) const {
    const std::uint64_t start = std::max(from, bits_base_);
    std::uint64_t n = std::min(start, to) - std::min(from, to);
    for (std::uint64_t seq = start; seq < to;) {
        const unsigned lo = seq % 64;
        const auto k = static_cast<unsigned>(std::min<std::uint64_t>(64 - lo, to - seq));
        n += static_cast<std::uint64_t>(std::popcount(bits_[(seq - bits_base_) / 64] & bit_mask(lo, k)));
        seq += k;
    }
    return n;
}

// Moves the low mark past released records, drops the bit words below it and refreshes the oldest stamp.
void spool::advance_low_locked() {
    const std::uint64_t limit = bits_base_ + 64 * bits_.size();
    while (low_ < limit) {
        const unsigned lo = low_ % 64;
        const auto ones = static_cast<unsigned>(std::countr_one(bits_[(low_ - bits_base_) / 64] >> lo));
        if (ones < 64 - lo) {
            low_ += ones;
            break;
        }
        low_ += 64 - lo;
    }
    while (!bits_.empty() && bits_base_ + 64 <= low_) {
        bits_.pop_front();
        bits_base_ += 64;
    }
    low_mirror_.store(low_, std::memory_order_relaxed);

    std::int64_t stamp = 0;
    if (low_ < disk_end_) {
        const auto it = segments_.upper_bound(low_);
        if (it != segments_.begin() && low_ < std::prev(it)->second.end) {
            const auto& index = std::prev(it)->second.index;
            const auto p = std::upper_bound(index.begin(), index.end(), low_,
                                            [](std::uint64_t s, const index_point& q) { return s < q.seq; });
            if (p != index.begin()) stamp = std::prev(p)->stamp_us;
        }
    }
    oldest_stamp_.store(stamp, std::memory_order_relaxed);
}

std::uint64_t spool::oldest_unreleased() const { return low_mirror_.load(std::memory_order_relaxed); }

spool::gauges spool::read_gauges() const noexcept {
    return {unreleased_.load(), disk_bytes_.load(), oldest_stamp_.load(), dropped_.load(), failed_.load(),
            durable_.load(),    writes_.load(),     write_ns_.load(),     syncs_.load(),   sync_ns_.load()};
}

// ---------------------------------------------------------------------------------------------------------------
// Identities

std::string spool::id() const {
    std::lock_guard lock(id_mutex_);
    return ids_.back().id;
}

spool::identity_range spool::identity_of(std::uint64_t seq) const {
    std::lock_guard lock(id_mutex_);
    auto it = std::upper_bound(ids_.begin(), ids_.end(), seq,
                               [](std::uint64_t s, const identity_range& r) { return s < r.from; });
    return it == ids_.begin() ? *it : *std::prev(it);
}

std::vector<std::string> spool::ids() const {
    std::vector<std::string> out;
    std::lock_guard lock(id_mutex_);
    for (const auto& r : ids_)
        if (std::find(out.begin(), out.end(), r.id) == out.end()) out.push_back(r.id);
    return out;
}

std::uint64_t spool::unchecked_from() const {
    std::lock_guard lock(id_mutex_);
    return unchecked_;
}

void spool::confirm_identity() {
    std::lock_guard file(id_file_mutex_);
    {
        std::lock_guard lock(id_mutex_);
        if (unchecked_ == 0) return;
        unchecked_ = 0;
    }
    // A folder that cannot take it has these numbers checked again at the next start, which then finds this
    // process's own positions there: they take a new identity, none is lost.
    if (!attached_) return;
    if (const int err = write_ids(); err != 0)
        log("Spool: falha ao gravar " + (opts_.folder / kIdFile).string() + ": " + reason(err), true);
}

spool::identity_range spool::replace_identity() {
    identity_range fresh{platform::random_hex(16)};
    std::lock_guard file(id_file_mutex_);
    {
        std::lock_guard lock(id_mutex_);
        fresh.from = unchecked_ != 0 ? unchecked_ : first_new_seq_;
        while (ids_.size() > 1 && ids_.back().from >= fresh.from) ids_.pop_back();
        ids_.back().end = fresh.from;
        ids_.push_back(fresh);
        unchecked_ = 0;
    }
    // A folder that cannot take it keeps the old identity for these records; an unchecked mark there makes the
    // next start check them again.
    if (attached_)
        if (const int err = write_ids(); err != 0)
            log("Spool: falha ao gravar " + (opts_.folder / kIdFile).string() + ": " + reason(err), true);
    return fresh;
}

bool spool::kept(std::uint64_t seq) const {
    if (seq == 0 || seq >= appended_end_.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(seg_mutex_);
    return !released_locked(seq) && (seq < disk_end_ || durable_.load(std::memory_order_relaxed));
}

// ---------------------------------------------------------------------------------------------------------------
// Reading back

spool::reader spool::read_from(std::uint64_t seq) { return reader(*this, seq); }

spool::reader::reader(spool& owner, std::uint64_t from)
    : spool_(&owner), pos_(std::max<std::uint64_t>(from, 1)), chunk_(std::make_unique<chunk>()) {}

spool::reader::reader(reader&&) noexcept = default;
spool::reader& spool::reader::operator=(reader&&) noexcept = default;
spool::reader::~reader() = default;

// Opens the segment that holds position(), or the first one after it, at the index point before position().
// False when no written record is left at or after position().
bool spool::reader::open_segment() {
    for (;;) {
        std::uint64_t offset = kFileHeader;
        {
            std::lock_guard lock(spool_->seg_mutex_);
            auto& segs = spool_->segments_;
            auto it = segs.upper_bound(pos_);
            if (it != segs.begin() && (std::prev(it)->second.end > pos_ || !std::prev(it)->second.sealed)) --it;
            if (it == segs.end()) {
                pos_ = std::max(pos_, spool_->disk_end_);  // what lay between failed or was dropped
                return false;
            }
            if (it->first == damaged_) {
                if (!it->second.sealed) return false;
                pos_ = std::max(pos_, it->second.end);
                continue;
            }
            pos_ = std::max(pos_, it->first);
            segment_first_ = it->first;
            const auto& index = it->second.index;
            const auto p = std::upper_bound(index.begin(), index.end(), pos_,
                                            [](std::uint64_t s, const index_point& q) { return s < q.seq; });
            if (p != index.begin()) offset = std::prev(p)->offset;
        }
        fd_.reset(::open(spool_->segment_path(segment_first_).c_str(), O_RDONLY | O_CLOEXEC));
        if (fd_) {
            chunk_->reset(offset);
            return true;
        }
        // Gone meanwhile (released or dropped: no longer listed), or unreadable: given up.
        if (errno != ENOENT)
            log("Spool: falha ao ler " + spool_->segment_path(segment_first_).string() + ": " + reason(errno), true);
        damaged_ = segment_first_;
    }
}

std::span<const spool_record> spool::reader::next(std::size_t max_bytes) {
    out_.clear();
    bool waited = false;  // once per call
    const auto wait_once = [&] { return !std::exchange(waited, true) && wait_for_writer(); };
    for (;;) {
        if (!fd_ && !open_segment()) {
            if (wait_once()) continue;
            return {};
        }
        const extent e = open_extent();
        chunk& c = *chunk_;
        std::size_t rsize = 0;
        const bool intact = take_records(e.limit, max_bytes, rsize);
        if (!out_.empty()) {
            spool_->drop_released(out_);  // committed out of order: already in the database
            if (!out_.empty()) return out_;
            continue;
        }
        if (!intact) continue;
        const std::uint64_t before = c.read_offset();
        if (before < e.limit) {
            if (const int err = c.fill(fd_.get(), e.limit, std::max(max_bytes, rsize)); err != 0) {
                give_up(before, "erro de leitura (" + reason(err) + ")");
                continue;
            }
            if (c.read_offset() > before) continue;
        }
        // Nothing more in this segment for now.
        if (e.sealed) {
            fd_.reset();
            pos_ = std::max(pos_, e.end);
            continue;
        }
        if (wait_once()) continue;
        return {};
    }
}

spool::reader::extent spool::reader::open_extent() const {
    extent e{0, pos_, true};
    {
        std::lock_guard lock(spool_->seg_mutex_);
        if (const auto it = spool_->segments_.find(segment_first_); it != spool_->segments_.end())
            return {it->second.bytes, it->second.end, it->second.sealed};
    }
    struct stat st {};
    if (::fstat(fd_.get(), &st) == 0) e.limit = static_cast<std::uint64_t>(st.st_size);
    return e;
}

bool spool::reader::take_records(std::uint64_t limit, std::size_t max_bytes, std::size_t& rsize) {
    chunk& c = *chunk_;
    std::size_t taken = 0;
    while (c.parsed_offset() < limit) {
        spool_record r;
        const std::uint64_t at = c.parsed_offset();
        const auto status = parse_record(c.data.data() + c.begin, c.unparsed(), r, rsize);
        if (status == parse_status::incomplete) break;
        if (status == parse_status::bad || at + rsize > limit) {
            give_up(at, "registro inválido");
            return false;
        }
        c.begin += rsize;
        if (r.seq < pos_) continue;  // between the index point and the start
        out_.push_back(r);
        pos_ = r.seq + 1;
        taken += rsize;
        if (taken >= max_bytes) break;
    }
    return true;
}

bool spool::reader::wait_for_writer() {
    const std::uint64_t appended = spool_->appended_end_.load(std::memory_order_acquire);
    if (pos_ >= appended) return false;
    spool_->wait_processed(appended, false);
    return true;
}

void spool::reader::give_up(std::uint64_t at, const std::string& why) {
    log("Spool: " + why + " ao ler " + spool_->segment_path(segment_first_).filename().string() + " na posição " +
            std::to_string(at) + "; o resto do segmento foi ignorado",
        true);
    damaged_ = segment_first_;
    fd_.reset();
}

}  // namespace dadosbrutos
