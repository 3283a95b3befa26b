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
#include "platform/redelivery_matcher.h"

namespace dadosbrutos {

namespace {

constexpr char kMagic[8] = {'D', 'B', 'R', 'E', 'N', 'T', '0', '2'};
// The first version had no released state: its zeros read as an empty slot, so its files are taken as they are.
constexpr char kMagicV1[8] = {'D', 'B', 'R', 'E', 'N', 'T', '0', '1'};
// Magic, epoch, data size, mark, selector, two slots (mark, cut, identity), first number not kept; the rest zero.
constexpr std::uint64_t kHeader = 4096;
constexpr std::uint64_t kMarkAt = 24;
constexpr std::uint64_t kSelectorAt = 32;
constexpr std::uint64_t kSlotsAt = 40;
constexpr std::uint64_t kSlot = 24;
constexpr std::uint64_t kNotKeptAt = 88;
constexpr std::uint64_t kNotKeptFlag = std::uint64_t(1) << 63;
// Batches waiting for the writer before those without entries merge (see handled()).
constexpr std::size_t kMergeFrom = 4096;
constexpr std::uint64_t kEntryHeader = 32;  // check, size, number, topic size, payload size, zero, receive time
// Offsets are of the file and fit the mark's low half.
constexpr std::uint64_t kMaxData = (std::uint64_t(1) << 32) - kHeader - 8;

constexpr std::uint64_t mark_of(std::uint32_t number, std::uint64_t offset) noexcept {
    return (std::uint64_t(number) << 32) | offset;
}
constexpr std::uint64_t offset_of(std::uint64_t mark) noexcept { return mark & 0xffff'ffffu; }
constexpr std::uint32_t number_of(std::uint64_t mark) noexcept { return std::uint32_t(mark >> 32); }
constexpr std::uint64_t aligned(std::uint64_t n) noexcept { return (n + 7) & ~std::uint64_t(7); }

std::atomic_ref<std::uint64_t> word_at(char* base, std::uint64_t at) noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(base + at));
}
std::atomic_ref<std::uint64_t> mark_at(char* base) noexcept { return word_at(base, kMarkAt); }

bool is_journal(const char* base) noexcept {
    return std::memcmp(base, kMagic, sizeof kMagic) == 0 || std::memcmp(base, kMagicV1, sizeof kMagicV1) == 0;
}

// Entry numbers wrap: a is later than b.
bool later(std::uint32_t a, std::uint32_t b) noexcept { return std::int32_t(a - b) > 0; }

struct released_state {
    std::uint64_t mark = 0;
    std::uint64_t cut = 0;
    std::uint64_t identity = 0;
};

released_state slot_of(const char* base) noexcept {
    const std::uint64_t selector = load_raw<std::uint64_t>(base + kSelectorAt);
    if (selector > 1) return {};
    const char* slot = base + kSlotsAt + selector * kSlot;
    return {load_raw<std::uint64_t>(slot), load_raw<std::uint64_t>(slot + 8), load_raw<std::uint64_t>(slot + 16)};
}

// The mark an opening goes by: a kill between a release's slot and its mark leaves the slot's later.
std::uint64_t mark_of_header(const char* base, std::uint64_t file_size) noexcept {
    const std::uint64_t live = load_raw<std::uint64_t>(base + kMarkAt);
    const std::uint64_t slot = slot_of(base).mark;
    const auto valid = [&](std::uint64_t m) {
        return offset_of(m) >= kHeader && offset_of(m) <= file_size && offset_of(m) % 8 == 0;
    };
    if (valid(slot) && (!valid(live) || later(number_of(slot), number_of(live)))) return slot;
    return live;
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
        const std::uint64_t mark = mark_of_header(base_, size);
        fresh = !is_journal(base_) || load_raw<std::uint64_t>(base_ + 16) != data_bytes_ ||
                offset_of(mark) < kHeader || offset_of(mark) > size || offset_of(mark) % 8 != 0;
        if (!fresh) {
            mark_at(base_).store(mark);
            std::memcpy(base_, kMagic, sizeof kMagic);
        }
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

std::uint64_t receive_journal::identity_digest(std::string_view spool_identity) noexcept {
    return platform::redelivery_matcher::digest(spool_identity, "spool.id");
}

std::uint64_t receive_journal::cut_from(const std::filesystem::path& file, std::uint64_t folder_identity) {
    const platform::fd_owner fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st{};
    if (!fd || ::fstat(fd.get(), &st) != 0 || std::uint64_t(st.st_size) <= kHeader) return 0;
    alignas(8) char header[kHeader];
    if (::pread(fd.get(), header, sizeof header, 0) != ssize_t(sizeof header) ||
        std::memcmp(header, kMagic, sizeof kMagic) != 0 ||
        load_raw<std::uint64_t>(header + 16) + kHeader != std::uint64_t(st.st_size))
        return 0;
    const released_state slot = slot_of(header);
    if (slot.cut == 0 || slot.identity != folder_identity) return 0;  // another process wrote the folder last
    // A QoS 0 message that found no room: its rows are all that is left of it, unless a release passed it.
    const std::uint64_t not_kept = load_raw<std::uint64_t>(header + kNotKeptAt);
    const std::uint64_t mark = mark_of_header(header, std::uint64_t(st.st_size));
    if ((not_kept & kNotKeptFlag) != 0 && !later(number_of(mark), std::uint32_t(not_kept))) return 0;
    return slot.cut;
}

std::vector<receive_journal::entry> receive_journal::take_left() { return std::exchange(left_, {}); }

void receive_journal::begin(std::uint64_t first, std::uint64_t identity) {
    std::lock_guard lock(mutex_);
    if (!base_) return;
    identity_ = identity;
    cutting_ = true;
    processed_ = std::max(processed_, first);
    released_ = mark_now();
    word_at(base_, kNotKeptAt).store(0);  // whatever it guarded was handled above: the spool's files are cut
    commit(first, 0);
}

void receive_journal::identity(std::uint64_t digest) {
    std::lock_guard lock(mutex_);
    identity_ = digest;
}

void receive_journal::no_cut() {
    std::lock_guard lock(mutex_);
    if (!base_ || !cutting_) return;
    cutting_ = false;
    commit(processed_, 0);
}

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
    // Before the message goes on: no opening may cut its rows until a release passes the next entry kept.
    word_at(base_, kNotKeptAt).store(kNotKeptFlag | next_number_, std::memory_order_release);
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

void receive_journal::commit(std::uint64_t point, std::uint64_t mark) noexcept {
    if (!base_) return;
    if (mark != 0) released_ = mark;
    const std::uint64_t selector = 1 - std::min<std::uint64_t>(load_raw<std::uint64_t>(base_ + kSelectorAt), 1);
    char* slot = base_ + kSlotsAt + selector * kSlot;
    store_raw(slot, released_);
    store_raw(slot + 8, cutting_ ? point : std::uint64_t(0));
    store_raw(slot + 16, identity_);
    word_at(base_, kSelectorAt).store(selector, std::memory_order_release);
    if (mark != 0) mark_at(base_).store(mark, std::memory_order_release);
    released_point_.store(cutting_ ? std::max(released_point_.load(std::memory_order_relaxed), point) : UINT64_MAX,
                          std::memory_order_release);
    // Released past the next entry kept after a message that found no room: it no longer holds cuts back.
    std::uint64_t not_kept = word_at(base_, kNotKeptAt).load(std::memory_order_acquire);
    if ((not_kept & kNotKeptFlag) != 0 && later(number_of(released_), std::uint32_t(not_kept)))
        word_at(base_, kNotKeptAt).compare_exchange_strong(not_kept, 0);
}

void receive_journal::handled(std::uint64_t point, std::uint64_t mark) {
    std::lock_guard lock(mutex_);
    if (mark == 0) mark = std::exchange(left_mark_, 0);
    else left_mark_ = 0;  // this process's entries follow those left
    if (point > processed_) {
        // Every batch waits, with or without entries: the cut follows the batches, not the entries. Batches without
        // entries merge only while many wait (a disk that hangs): a merged batch is released with the last of them.
        if (waiting_.size() >= kMergeFrom && mark == 0 && waiting_.back().mark == 0) waiting_.back().point = point;
        else waiting_.push_back({point, mark});
        return;
    }
    commit(point, mark);  // written already (nothing earlier waits: its point is lower)
}

void receive_journal::written(std::uint64_t end) {
    std::lock_guard lock(mutex_);
    processed_ = std::max(processed_, end);
    std::uint64_t point = 0, mark = 0;
    while (!waiting_.empty() && waiting_.front().point <= processed_) {
        point = waiting_.front().point;
        if (waiting_.front().mark != 0) mark = waiting_.front().mark;
        waiting_.pop_front();
    }
    if (point != 0) commit(point, mark);
}

void receive_journal::sync() noexcept {
    if (base_) ::msync(base_, kHeader + data_bytes_, MS_SYNC);  // a failure leaves the older mark: replays, no loss
}

}  // namespace dadosbrutos
