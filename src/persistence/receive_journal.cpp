#include "persistence/receive_journal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "common/raw_bytes.h"
#include "common/uRegisterLog.h"
#include "platform/crc32c.h"
#include "platform/fd_owner.h"

namespace dadosbrutos {

namespace {

constexpr char kMagic[8] = {'D', 'B', 'R', 'E', 'N', 'T', '0', '1'};
constexpr std::uint64_t kHeader = 4096;  // magic, epoch, data size, mark; the rest zero
constexpr std::uint64_t kEntryHeader = 32;  // check, size, number, topic size, payload size, zero, receive time
// Offsets are of the file and fit the mark's low half.
constexpr std::uint64_t kMaxData = (std::uint64_t(1) << 32) - kHeader - 8;

constexpr std::uint64_t mark_of(std::uint32_t number, std::uint64_t offset) noexcept {
    return (std::uint64_t(number) << 32) | offset;
}
constexpr std::uint64_t offset_of(std::uint64_t mark) noexcept { return mark & 0xffff'ffffu; }
constexpr std::uint32_t number_of(std::uint64_t mark) noexcept { return std::uint32_t(mark >> 32); }
constexpr std::uint64_t aligned(std::uint64_t n) noexcept { return (n + 7) & ~std::uint64_t(7); }

std::atomic_ref<std::uint64_t> mark_at(char* base) noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(base + 24));
}

std::uint32_t check_of(std::uint64_t epoch, const char* entry, std::uint64_t bytes) noexcept {
    return platform::crc32c(entry + 4, bytes - 4, platform::crc32c(&epoch, sizeof epoch));
}

std::string reason(int err) { return std::system_category().message(err); }

std::uint64_t new_epoch() noexcept {
    std::uint64_t epoch = 0;
    if (::getrandom(&epoch, sizeof epoch, 0) != sizeof epoch)
        epoch = std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    return epoch;
}

}  // namespace

receive_journal::receive_journal(std::filesystem::path file, std::uint64_t data_bytes)
    : file_(std::move(file)), data_bytes_(std::min(aligned(std::max<std::uint64_t>(data_bytes, 4096)), kMaxData)) {}

receive_journal::~receive_journal() {
    if (base_) ::munmap(base_, kHeader + data_bytes_);
}

bool receive_journal::open() {
    std::lock_guard lock(mutex_);  // a release may come meanwhile (a spool that fails records of another thread)
    if (base_) return true;
    if (!map_file()) return false;
    scan();
    return true;
}

bool receive_journal::map_file() {
    const auto give_up = [&](int err) {
        TRegisterLog::Log(PackageLogLabel,
                          "Spool: " + file_.string() + " não pôde ser usado (" + reason(err) +
                              "): uma mensagem QoS 0 lida e ainda não gravada no spool se perde numa parada brusca",
                          true);
        return false;
    };
    const std::uint64_t size = kHeader + data_bytes_;
    platform::fd_owner fd(::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640));
    if (!fd) return give_up(errno);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return give_up(errno);
    bool fresh = std::uint64_t(st.st_size) != size;
    if (fresh && ::ftruncate(fd.get(), 0) != 0) return give_up(errno);
    // Every block allocated now (also those of a copy made sparse): a store into the mapping never meets a full disk.
    if (const int err = ::posix_fallocate(fd.get(), 0, off_t(size)); err != 0) return give_up(err);
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) return give_up(errno);
    base_ = static_cast<char*>(p);
    if (!fresh) {
        const std::uint64_t mark = mark_at(base_).load();
        fresh = std::memcmp(base_, kMagic, sizeof kMagic) != 0 || load_raw<std::uint64_t>(base_ + 16) != data_bytes_ ||
                offset_of(mark) < kHeader || offset_of(mark) > size || offset_of(mark) % 8 != 0;
    }
    if (fresh) {
        // Made again: a new epoch makes whatever entries the old bytes held unreadable.
        std::memset(base_, 0, kHeader);
        store_raw(base_ + 8, new_epoch());
        store_raw(base_ + 16, data_bytes_);
        mark_at(base_).store(mark_of(0, kHeader));
        std::memcpy(base_, kMagic, sizeof kMagic);
    }
    epoch_ = load_raw<std::uint64_t>(base_ + 8);
    return true;
}

void receive_journal::scan() {
    const std::uint64_t end = kHeader + data_bytes_;
    const std::uint64_t mark = mark_at(base_).load();
    const std::uint64_t first = offset_of(mark);
    std::uint64_t at = first;
    std::uint32_t number = number_of(mark);
    bool lapped = false;  // the entries went on at the start
    std::uint64_t lap_end = 0;  // where they stopped before the start
    for (;;) {
        if (end - at < kEntryHeader || load_raw<std::uint32_t>(base_ + at + 4) == 0) {
            if (lapped) break;  // entries never take more than one lap
            lapped = true;
            lap_end = at;
            at = kHeader;
            continue;
        }
        const char* e = base_ + at;
        const std::uint64_t size = load_raw<std::uint32_t>(e + 4);
        const std::uint64_t topic = load_raw<std::uint32_t>(e + 12);
        const std::uint64_t payload = load_raw<std::uint32_t>(e + 16);
        if (size % 8 != 0 || size > end - at || kEntryHeader + topic + payload > size ||
            (lapped && at + size > first) || load_raw<std::uint32_t>(e + 8) != number ||
            load_raw<std::uint32_t>(e) != check_of(epoch_, e, kEntryHeader + topic + payload))
            break;  // a torn or damaged entry, or one of an older lap: the end of what was kept
        left_.push_back({load_raw<std::int64_t>(e + 24), std::string(e + kEntryHeader, topic),
                         std::string(e + kEntryHeader + topic, payload)});
        at += size;
        ++number;
    }
    if (lapped && at == kHeader) {  // no entry at the start: they ended before the end of the ring, not in a lap
        lapped = false;
        at = lap_end;
    }
    write_at_ = at;
    next_number_ = number;
    // Bytes of an older lap that happen to continue the chain (a block lost while later ones reached the disk) must
    // not pass for what this process keeps next: with nothing taken, a new epoch makes every old entry unreadable;
    // else whatever lies outside the entries taken is cleared.
    if (left_.empty()) {
        store_raw(base_ + 8, new_epoch());
        epoch_ = load_raw<std::uint64_t>(base_ + 8);
    } else if (!lapped) {
        std::memset(base_ + at, 0, end - at);
        std::memset(base_ + kHeader, 0, first - kHeader);
    } else {
        std::memset(base_ + at, 0, first - at);
    }
    if (!left_.empty()) left_mark_ = mark_of(number, at);
}

std::vector<receive_journal::entry> receive_journal::take_left() { return std::exchange(left_, {}); }

std::uint64_t receive_journal::mark_now() const noexcept { return mark_at(base_).load(std::memory_order_acquire); }

std::uint64_t receive_journal::keep(std::string_view topic, std::string_view payload, std::int64_t stamp_us) noexcept {
    if (!base_) return 0;
    const std::uint64_t bytes = kEntryHeader + topic.size() + payload.size();
    const std::uint64_t need = aligned(bytes);
    const std::uint64_t end = kHeader + data_bytes_;
    const std::uint64_t mark = mark_now();
    std::uint64_t at = write_at_;
    const auto no_room = [&] {
        note_no_room();
        return std::uint64_t(0);
    };
    if (need > data_bytes_) return no_room();
    if (number_of(mark) == next_number_) {
        // Nothing waits for a release: the mark moves to this entry, wherever it goes. (A release stores only marks
        // of entries not written yet, so none comes after this store to move it back.)
        if (end - at < need) at = kHeader;
        mark_at(base_).store(mark_of(next_number_, at), std::memory_order_release);
    } else {
        // The entries not released run from the mark to here; nothing is written over the mark's place.
        const std::uint64_t released = offset_of(mark);
        if (at > released && end - at < need) {
            if (released - kHeader < need) return no_room();
            if (end - at >= 8) std::memset(base_ + at, 0, 8);  // a zero size: the next entry is at the start
            at = kHeader;
        } else if (at <= released && released - at < need) {  // an equal offset: the ring is full
            return no_room();
        }
    }
    char* e = base_ + at;
    store_raw(e + 4, std::uint32_t(need));
    store_raw(e + 8, next_number_);
    store_raw(e + 12, std::uint32_t(topic.size()));
    store_raw(e + 16, std::uint32_t(payload.size()));
    store_raw(e + 20, std::uint32_t(0));
    store_raw(e + 24, stamp_us);
    std::memcpy(e + kEntryHeader, topic.data(), topic.size());
    if (!payload.empty()) std::memcpy(e + kEntryHeader + topic.size(), payload.data(), payload.size());
    store_raw(e, check_of(epoch_, e, bytes));
    write_at_ = at + need;
    ++next_number_;
    return mark_of(next_number_, write_at_);
}

void receive_journal::note_no_room() noexcept {
    not_kept_.fetch_add(1, std::memory_order_relaxed);
    ++unlogged_;
    const auto now = std::chrono::steady_clock::now();
    if (now - logged_ < std::chrono::minutes(1)) return;
    logged_ = now;
    TRegisterLog::Log(PackageLogLabel,
                      "Spool: " + std::to_string(std::exchange(unlogged_, 0)) +
                          " mensagem(ns) QoS 0 sem lugar em " + file_.string() +
                          " (o spool não grava a tempo): perdem-se numa parada brusca antes de gravadas",
                      true);
}

void receive_journal::release(std::uint64_t mark) noexcept {
    if (base_) mark_at(base_).store(mark, std::memory_order_release);
}

void receive_journal::handled(std::uint64_t point, std::uint64_t mark) {
    std::lock_guard lock(mutex_);
    if (mark == 0) mark = std::exchange(left_mark_, 0);
    else left_mark_ = 0;  // this process's entries follow those left
    if (mark == 0) return;
    if (point > processed_) {
        waiting_.push_back({point, mark});
        return;
    }
    waiting_.clear();  // their points lie below this one
    release(mark);
}

void receive_journal::written(std::uint64_t end) {
    std::lock_guard lock(mutex_);
    processed_ = std::max(processed_, end);
    std::uint64_t mark = 0;
    while (!waiting_.empty() && waiting_.front().point <= processed_) {
        mark = waiting_.front().mark;
        waiting_.pop_front();
    }
    if (mark != 0) release(mark);
}

void receive_journal::sync() noexcept {
    if (base_) ::msync(base_, kHeader + data_bytes_, MS_SYNC);  // a failure leaves the older mark: replays, no loss
}

}  // namespace dadosbrutos
