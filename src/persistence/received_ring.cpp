#include "persistence/received_ring.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/uRegisterLog.h"
#include "platform/crc32c.h"
#include "platform/fd_owner.h"

namespace dadosbrutos {

namespace {

// Layout: magic, count of entries ever written, a digest of the session's client id, then capacity slots; entry n
// sits in slot n % capacity. A slot holds digest, identifier, the spool point its batch's rows lie below, and a check
// over n and those, so that a slot of an older lap or a torn one is told apart.
constexpr char kMagic[8] = {'D', 'B', 'R', 'E', 'C', 'B', '0', '3'};
constexpr std::size_t kHeader = 24;
constexpr std::size_t kSlot = 24;
constexpr std::size_t kFileBytes = kHeader + received_ring::capacity * kSlot;
// No process writes that many; a writer starts a count past half of it again, so that it never reaches it.
constexpr std::uint64_t kCountBound = std::uint64_t(1) << 62;

std::uint32_t check_of(std::uint64_t n, std::uint64_t digest, std::uint16_t mid, std::uint64_t point) noexcept {
    char bytes[26];
    std::memcpy(bytes, &n, 8);
    std::memcpy(bytes + 8, &digest, 8);
    std::memcpy(bytes + 16, &mid, 2);
    std::memcpy(bytes + 18, &point, 8);
    return platform::crc32c(bytes, sizeof bytes);
}

std::atomic_ref<std::uint64_t> count_at(char* base) noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(base + 8));
}

std::uint64_t session_digest(std::string_view session) noexcept {
    return platform::redelivery_matcher::digest(session, "recebidas");
}

}  // namespace

std::vector<platform::delivery_id> received_ring::load(const std::filesystem::path& file, std::string_view session,
                                                       std::uint64_t rows_end) {
    std::vector<platform::delivery_id> ids;
    platform::fd_owner fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    const bool writable = bool(fd);
    if (!writable) fd.reset(::open(file.c_str(), O_RDONLY | O_CLOEXEC));  // read only: this process cannot map it either
    if (!fd) return ids;
    std::vector<char> bytes(kFileBytes + 1);  // one more: a longer file is not a ring either
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += std::size_t(n);
    }
    if (got != kFileBytes || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return ids;
    std::uint64_t count, owner;
    std::memcpy(&count, bytes.data() + 8, 8);
    std::memcpy(&owner, bytes.data() + 16, 8);
    if (count >= kCountBound || owner != session_digest(session)) return ids;
    // Entries are put in the order of their points: the first one whose rows the files do not hold ends those
    // trusted, and it ends them in the file too, so that a later process, whose rows pass its point, never
    // trusts it.
    std::uint64_t trusted_end = count;
    for (std::uint64_t n = count > capacity ? count - capacity : 0; n < trusted_end; ++n) {
        const char* slot = bytes.data() + kHeader + (n % capacity) * kSlot;
        platform::delivery_id id;
        std::uint64_t point;
        std::uint32_t check;
        std::memcpy(&id.digest, slot, 8);
        std::memcpy(&id.mid, slot + 8, 2);
        std::memcpy(&check, slot + 12, 4);
        std::memcpy(&point, slot + 16, 8);
        if (check != check_of(n, id.digest, id.mid, point)) continue;
        if (point > rows_end) {
            trusted_end = n;
            break;
        }
        ids.push_back(id);
    }
    if (writable && trusted_end < count && ::pwrite(fd.get(), &trusted_end, 8, 8) == 8) ::fdatasync(fd.get());
    return ids;
}

received_ring::received_ring(std::filesystem::path file, std::string_view session)
    : file_(std::move(file)), session_(session_digest(session)) {}

received_ring::~received_ring() {
    if (base_) ::munmap(base_, kFileBytes);
}

bool received_ring::map() {
    if (base_) return true;
    if (unusable_) return false;
    const auto give_up = [&](int err) {
        unusable_ = true;
        TRegisterLog::Log("Spool",
                          "Spool: " + file_.string() + " não pôde ser usado (" + std::system_category().message(err) +
                              "): após uma parada brusca, o que o broker reenviar pode ser gravado duas vezes",
                          true);
        return false;
    };
    platform::fd_owner fd(::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640));
    if (!fd) return give_up(errno);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return give_up(errno);
    if (std::size_t(st.st_size) != kFileBytes) {
        // New, or not a ring: made empty at its size (unwritten bytes read as zeros, a count of 0).
        if (::ftruncate(fd.get(), 0) != 0 || ::ftruncate(fd.get(), off_t(kFileBytes)) != 0) return give_up(errno);
    }
    // Every block allocated now (also those of a copy made sparse): a store into the mapping on a full disk would
    // kill the process.
    if (const int err = ::posix_fallocate(fd.get(), 0, off_t(kFileBytes)); err != 0) return give_up(err);
    void* p = ::mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) return give_up(errno);
    base_ = static_cast<char*>(p);
    // Not a ring, another session's, or a count no process reaches (a damaged file): started again.
    std::uint64_t owner;
    std::memcpy(&owner, base_ + 16, 8);
    if (std::memcmp(base_, kMagic, sizeof kMagic) != 0 || owner != session_ ||
        count_at(base_).load() >= kCountBound / 2) {
        count_at(base_).store(0, std::memory_order_relaxed);
        std::memcpy(base_ + 16, &session_, 8);
        std::memcpy(base_, kMagic, sizeof kMagic);
    }
    return true;
}

void received_ring::put(const platform::delivery_id& id, std::uint64_t point) noexcept {
    const std::uint64_t n = count_at(base_).load(std::memory_order_relaxed);
    char* slot = base_ + kHeader + (n % capacity) * kSlot;
    const std::uint32_t check = check_of(n, id.digest, id.mid, point);
    std::memcpy(slot, &id.digest, 8);
    std::memcpy(slot + 8, &id.mid, 2);
    std::memset(slot + 10, 0, 2);
    std::memcpy(slot + 12, &check, 4);
    std::memcpy(slot + 16, &point, 8);
    count_at(base_).store(n + 1, std::memory_order_release);  // after the slot: a count never covers a slot unwritten
}

void received_ring::handled(std::uint64_t point, std::span<const platform::delivery_id> ids) {
    std::lock_guard lock(mutex_);
    // These rows lie from the last point on; a failure there already is not theirs to survive.
    const bool lost_some = failed_to_ > last_point_;
    last_point_ = point;
    if (lost_some) return;
    // Written already (no later write may come to put them): put now, once the writer has mapped the file; the
    // main loop never opens it, a disk that hangs must not hold the loop.
    if (point <= written_end_ && base_) {
        for (const auto& id : ids) put(id, point);
        return;
    }
    for (const auto& id : ids) waiting_.push_back({point, id});
    // More than the file holds are never needed at once.
    while (waiting_.size() > 4 * capacity) waiting_.pop_front();
}

void received_ring::written(std::uint64_t end) {
    std::lock_guard lock(mutex_);
    written_end_ = std::max(written_end_, end);
    if (waiting_.empty() || waiting_.front().point > end) return;
    const bool usable = map();
    while (!waiting_.empty() && waiting_.front().point <= end) {
        if (usable) put(waiting_.front().id, waiting_.front().point);
        waiting_.pop_front();
    }
}

void received_ring::failed(std::uint64_t from, std::uint64_t to) {
    // Whose rows may lie at or after `from`: they are not all in the file.
    std::lock_guard lock(mutex_);
    failed_to_ = std::max(failed_to_, to);
    while (!waiting_.empty() && waiting_.back().point > from) waiting_.pop_back();
}

void received_ring::sync() noexcept {
    std::lock_guard lock(mutex_);
    if (base_) ::msync(base_, kFileBytes, MS_SYNC);
}

}  // namespace dadosbrutos
