/*
 * Tracks the plant's machines, identified by the second level of "/IoT/<id>/<kind>" topics. It
 * also folds in facts from the persistence switches and the H1 handler, and publishes rows for
 * readers. on_message only stamps the kind's second and counts a pending message in the machine's
 * record; it takes no lock. tick reads the two fact sources whenever their versions move, advances
 * now_, and then publish folds pending counts into twelve 5-second buckets whose sum is the
 * per-minute rate. publish also decides quiet and ends expired switches. Under the board's mutex
 * it copies each changed row with an urgent or routine mark. Readers take the board through
 * take_changes or snapshot.
 */
#include "service/machine_registry.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "common/uRegisterLog.h"
#include "handlers/uH1HardwareHandler.h"
#include "persistence/uThPersDadosBrutos.h"

namespace dadosbrutos {

namespace {

using std::chrono::duration_cast;

// Twelve buckets of five seconds cover a minute; per_minute is always the sum of a record's
// buckets.
constexpr std::uint32_t kBucketSeconds = 5;
constexpr std::uint32_t kBuckets = 12;  // a minute
// Ids are 4 to 25 word characters.
constexpr std::size_t kMinId = 4;
constexpr std::size_t kMaxId = 25;
// Ids are copied into fixed blocks that are never moved or freed, so the string_views held in rows
// stay valid.
constexpr std::size_t kIdBlock = 16 * 1024;
// An index entry holds the hash's upper 32 bits as a tag and slot + 1 in its low 32 bits, so 0 can
// mean an empty cell.
constexpr std::uint64_t kTagMask = 0xFFFF'FFFF'0000'0000u;
constexpr std::uint64_t kSlotMask = 0x0000'0000'FFFF'FFFFu;

bool word_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool valid_id(std::string_view id) noexcept {
    return id.size() >= kMinId && id.size() <= kMaxId && std::all_of(id.begin(), id.end(), word_char);
}

std::uint64_t hash_of(std::string_view id) noexcept { return std::hash<std::string_view>{}(id); }

// The H1 value as the summary line names it: "-1" off, "0" stopped, anything else running.
h1_state state_of(std::string_view valor) noexcept {
    if (valor == "-1") return h1_state::power_off;
    if (valor == "0") return h1_state::stop;
    return h1_state::active;
}

std::int64_t epoch_ms(std::chrono::system_clock::time_point t) noexcept {
    return duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A switch's end as a row shows it; an end already past is off.
std::int64_t persistence_value(TThPersDadosBrutos::time_point end, std::int64_t wall_ms) noexcept {
    // No end reads 0, an end still ahead reads its epoch milliseconds, and an end already past
    // reads -1.
    if (end == TThPersDadosBrutos::no_end) return 0;
    const std::int64_t ms = epoch_ms(end);
    return ms <= wall_ms ? -1 : ms;
}

}  // namespace

std::string_view h1_state_name(h1_state s) noexcept {
    switch (s) {
        case h1_state::active: return "ACTIVE";
        case h1_state::stop: return "STOP";
        case h1_state::power_off: return "POWER_OFF";
        case h1_state::none: break;
    }
    return "";
}

// ---- machine_board ----

machine_batch machine_board::header_locked() const {
    // The figures and the current sequence, without rows.
    machine_batch b = figures_;
    b.seq = seq_;
    return b;
}

machine_batch machine_board::take_changes(std::size_t max_rows) {
    std::lock_guard lock(mutex_);
    machine_batch b = header_locked();
    const std::size_t n = marks_.size();
    // Urgent rows go first, in slot order, up to max_rows.
    for (std::size_t i = 0; i < n && b.rows.size() < max_rows; ++i) {
        if (marks_[i] != urgent) continue;
        b.rows.push_back(rows_[i]);
        marks_[i] = unchanged;
    }
    // Routine rows go round-robin from cursor_. The cursor moves only when the batch fills, so the
    // next call resumes after the last row taken. For example, with n = 10 and cursor 8, filling
    // at i = 1 leaves the cursor at 2. Rows not taken keep their marks.
    for (std::size_t k = 0; k < n && b.rows.size() < max_rows; ++k) {
        const std::size_t i = (cursor_ + k) % n;
        if (marks_[i] != routine) continue;
        b.rows.push_back(rows_[i]);
        marks_[i] = unchanged;
        if (b.rows.size() == max_rows) cursor_ = (i + 1) % n;
    }
    // An empty batch carries the sequence unchanged.
    if (!b.rows.empty()) b.seq = ++seq_;
    return b;
}

machine_batch machine_board::snapshot() const {
    std::lock_guard lock(mutex_);
    machine_batch b = header_locked();
    b.rows.reserve(marks_.size());
    // Every published row, whatever its mark; the marks are left for take_changes.
    for (std::size_t i = 0; i < marks_.size(); ++i) b.rows.push_back(rows_[i]);
    return b;
}

// ---- machine_registry ----

machine_registry::machine_registry(std::size_t max_machines, std::chrono::steady_clock::time_point start,
                                   std::chrono::system_clock::time_point wall_start)
    : max_machines_(std::min<std::size_t>(max_machines, npos - 1)),
      start_(start),
      epoch_s_(duration_cast<std::chrono::seconds>(wall_start.time_since_epoch()).count() - 1),
      silence_s_(static_cast<std::uint32_t>(std::chrono::seconds(default_silence).count())) {
    // epoch_s_ is one second before the wall start because tick stamps second elapsed + 1, so
    // epoch_s_ plus a stamp gives the wall second. For example, a start at 1000 s and 3 s elapsed
    // give stamp 4, and 999 + 4 = 1003.
    board_.figures_.epoch_s = epoch_s_;
    board_.figures_.now = now_;
    board_.figures_.silence_s = silence_s_.load(std::memory_order_relaxed);
    board_.figures_.limit = max_machines_;
}

machine_registry::~machine_registry() = default;

void machine_registry::set_silence(std::chrono::seconds s) noexcept {
    // From 1 s up to a year, which fits in 32 bits.
    silence_s_.store(static_cast<std::uint32_t>(std::clamp<std::int64_t>(s.count(), 1, 365LL * 24 * 3600)),
                     std::memory_order_relaxed);
}

namespace {

// The second level of "/IoT/<level>/<last>", unchecked; empty for any other shape.
std::string_view second_level(std::string_view topic) noexcept {
    static constexpr std::string_view prefix = "/IoT/";
    // Example: "/IoT/ABC123/H1" gives "ABC123"; "/IoT/ABC123" and "/IoT/A/B/C" give empty.
    if (topic.size() <= prefix.size() || topic.compare(0, prefix.size(), prefix) != 0) return {};
    const std::size_t end = topic.find('/', prefix.size());
    if (end == std::string_view::npos || topic.find('/', end + 1) != std::string_view::npos) return {};
    return topic.substr(prefix.size(), end - prefix.size());
}

}  // namespace

std::string_view machine_registry::sensor_of(std::string_view topic) noexcept {
    const std::string_view id = second_level(topic);
    return valid_id(id) ? id : std::string_view{};
}

void machine_registry::on_message(std::string_view topic, message_kind kind) noexcept {
    const auto k = static_cast<std::size_t>(kind);
    // Kinds at or past data_kind_count are not tracked per machine.
    if (k >= data_kind_count) return;
    // Known ids were checked when they came: only a new one is checked here.
    const std::string_view id = second_level(topic);
    std::uint32_t slot = find(id);
    // An empty or malformed id fails valid_id; an id refused at the limit drops the message.
    if (slot == npos && (!valid_id(id) || (slot = add(id)) == npos)) return;
    record& r = records_[slot];
    // Stamped with the second the next tick will publish; publish moves pending into that second's
    // bucket.
    r.row.last[k] = now_;
    ++r.pending;
}

std::uint32_t machine_registry::find(std::string_view id) const noexcept {
    if (index_.empty()) return npos;
    const std::uint64_t h = hash_of(id);
    const std::size_t mask = index_.size() - 1;
    // Linear probing that ends at the first empty cell, which exists because the load stays at or
    // under 0.7; the tag spares most string comparisons.
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        const std::uint64_t e = index_[i];
        if (e == 0) return npos;
        if ((e & kTagMask) != (h & kTagMask)) continue;
        const auto slot = static_cast<std::uint32_t>((e & kSlotMask) - 1);
        if (records_[slot].row.id == id) return slot;
    }
}

void machine_registry::grow_index() {
    std::size_t size = index_.empty() ? 64 : index_.size() * 2;
    while (static_cast<double>(count_ + 1) > static_cast<double>(size) * 0.7) size *= 2;
    std::vector<std::uint64_t> next(size, 0);
    const std::size_t mask = size - 1;
    for (const std::uint64_t e : index_) {
        if (e == 0) continue;
        // Each entry is rehashed from its stored id and keeps its tag.
        const std::uint64_t h = hash_of(records_[(e & kSlotMask) - 1].row.id);
        std::size_t i = h & mask;
        while (next[i] != 0) i = (i + 1) & mask;
        next[i] = e;
    }
    index_.swap(next);
}

std::string_view machine_registry::store_id(std::string_view id) {
    // A new block opens when the id would not fit in the current one; an id of at most 25 bytes
    // always fits in a fresh block.
    if (ids_.empty() || ids_used_ + id.size() > kIdBlock) {
        ids_.push_back(std::make_unique_for_overwrite<char[]>(kIdBlock));
        ids_used_ = 0;
    }
    char* p = ids_.back().get() + ids_used_;
    std::memcpy(p, id.data(), id.size());
    ids_used_ += id.size();
    return {p, id.size()};
}

std::uint32_t machine_registry::add(std::string_view id) noexcept {
    if (count_ >= max_machines_) {
        // Counted so that log_refusals reports it.
        ++refused_;
        return npos;
    }
    try {
        // Everything that allocates comes first: a failure leaves no half machine behind.
        if (static_cast<double>(count_ + 1) > static_cast<double>(index_.size()) * 0.7) grow_index();
        records_.resize_up(count_ + 1);
        const std::string_view stored = store_id(id);
        const auto slot = static_cast<std::uint32_t>(count_);
        record& r = records_[slot];
        r = record{};
        r.row.id = stored;
        r.row.known_since = now_;
        // Urgent so that a new machine reaches the board at the next publish.
        r.change = machine_board::urgent;
        const std::uint64_t h = hash_of(stored);
        const std::size_t mask = index_.size() - 1;
        std::size_t i = h & mask;
        while (index_[i] != 0) i = (i + 1) & mask;
        // The cell is found by the same probe that find uses, starting at the hash.
        index_[i] = (h & kTagMask) | (std::uint64_t{slot} + 1);
        ++count_;
        return slot;
    } catch (...) {
        ++refused_;
        return npos;
    }
}

std::uint32_t machine_registry::find_or_add(std::string_view id) noexcept {
    if (!valid_id(id)) return npos;
    const std::uint32_t slot = find(id);
    return slot != npos ? slot : add(id);
}

const machine_row* machine_registry::row(std::string_view id) const {
    const std::uint32_t slot = find(id);
    return slot == npos ? nullptr : &records_[slot].row;
}

std::size_t machine_registry::memory_bytes() const {
    std::size_t ids = ids_.size() * kIdBlock + ids_.capacity() * sizeof(ids_[0]);
    std::lock_guard lock(board_.mutex_);
    return records_.memory_bytes() + board_.rows_.memory_bytes() + board_.marks_.capacity() +
           index_.capacity() * sizeof(index_[0]) + ids;
}

void machine_registry::set_h1(record& r, h1_state s) noexcept {
    // Marked as a hardware machine even when its state is unchanged.
    r.row.hardware = true;
    if (r.row.h1 == s) return;
    r.row.h1 = s;
    r.row.h1_since = now_;
    mark(r, machine_board::urgent);
}

void machine_registry::read_facts(const machine_sources& from, std::int64_t wall_ms) {
    // A version is taken as read only once all of it was: a failure reads it again at the next tick.
    if (const std::uint64_t version = from.persistence ? from.persistence->versaoPersDados() : persistence_version_;
        version != persistence_version_) {
        // A sensor switched on is a machine of the plant even before it says anything.
        std::vector<bool> listed(count_, false);
        for (const auto& [id, end] : from.persistence->persDadosLigados()) {
            const std::uint32_t slot = find_or_add(id);
            if (slot == npos) continue;
            if (slot >= listed.size()) listed.resize(slot + 1, false);
            listed[slot] = true;
            record& r = records_[slot];
            const std::int64_t value = persistence_value(end, wall_ms);
            if (r.row.persistence == value) continue;
            r.row.persistence = value;
            mark(r, machine_board::urgent);
        }
        for (std::size_t slot = 0; slot < count_; ++slot) {
            record& r = records_[slot];
            // A machine missing from the switch list and not already off becomes off.
            if ((slot < listed.size() && listed[slot]) || r.row.persistence == -1) continue;
            r.row.persistence = -1;
            mark(r, machine_board::urgent);
        }
        persistence_version_ = version;
    }
    if (const std::uint64_t version = from.hardware ? from.hardware->versao() : hardware_version_;
        version != hardware_version_) {
        // The machines the database knows, and the ignore list, both from the seed or a reload.
        from.hardware->summary().ForEachMachine([&](std::string_view serial, const TH1& state) {
            const std::uint32_t slot = find_or_add(serial);
            // Machines known only to the H1 summary join the registry here.
            if (slot != npos) set_h1(records_[slot], state_of(state.valor()));
        });
        for (std::size_t slot = 0; slot < count_; ++slot) {
            record& r = records_[slot];
            // The ignore flag is refreshed for every machine, including those the summary did not
            // list.
            const bool ignored = from.hardware->ignored(r.row.id);
            if (r.row.ignored == ignored) continue;
            r.row.ignored = ignored;
            mark(r, machine_board::urgent);
        }
        hardware_version_ = version;
    }
}

void machine_registry::tick(const machine_sources& from) {
    tick_at(std::chrono::steady_clock::now(), std::chrono::system_clock::now(), from);
}

void machine_registry::tick_at(std::chrono::steady_clock::time_point now, std::chrono::system_clock::time_point wall,
                               const machine_sources& from) {
    const std::uint32_t previous = now_;
    const std::int64_t elapsed = duration_cast<std::chrono::seconds>(now - start_).count();
    // The elapsed second plus one, capped below npos and never behind the previous stamp. A stamp
    // is therefore never 0, which last_any uses to mean no message. For example, 0.4 s after start
    // gives 1.
    const auto second = static_cast<std::uint32_t>(
        std::max<std::int64_t>(previous, std::min<std::int64_t>(elapsed, npos - 1) + 1));
    const std::int64_t wall_ms = epoch_ms(wall);
    try {
        read_facts(from, wall_ms);
    } catch (const std::exception& e) {
        TRegisterLog::Log(PackageLogLabel, std::string("[Máquinas] ") + e.what(), true);
    }
    // Set after read_facts, so machines added there are stamped with the previous second, as the
    // messages folded below are.
    now_ = second;  // the stamp of the messages until the next tick

    publish(second, previous, wall_ms, from.hardware);
    collector().machines_known.set(static_cast<std::int64_t>(count_));
    collector().machines_quiet.set(static_cast<std::int64_t>(quiet_));
    log_refusals(now);
}

void machine_registry::publish(std::uint32_t second, std::uint32_t previous, std::int64_t wall_ms,
                               const TH1HardwareHandler* hardware) {
    // The bucket of the second being folded, and how many bucket edges the clock crossed since
    // then, at most all twelve. For example, previous 9 (bucket 1) and second 16 (bucket 3) give
    // crossed 2.
    const std::uint32_t bucket = (previous / kBucketSeconds) % kBuckets;
    const std::uint32_t crossed = std::min(second / kBucketSeconds - previous / kBucketSeconds, kBuckets);
    std::lock_guard lock(board_.mutex_);
    try {
        board_.rows_.resize_up(count_);
        if (board_.marks_.size() < count_) board_.marks_.resize(count_, machine_board::unchanged);
    } catch (const std::bad_alloc&) {
        return;  // the rows stay marked; the next tick publishes them
    }
    std::size_t quiet = 0;
    const std::uint32_t silence = silence_s_.load(std::memory_order_relaxed);
    for (std::size_t slot = 0; slot < count_; ++slot) {
        record& r = records_[slot];
        if (r.pending != 0) {
            // Counted in the 5 s bucket of the second that stamped them.
            const std::uint32_t room = 0xFFFFu - r.buckets[bucket];
            const std::uint32_t added = std::min(r.pending, room);
            r.buckets[bucket] = static_cast<std::uint16_t>(r.buckets[bucket] + added);
            r.row.per_minute += added;
            r.last_any = previous;
            r.pending = 0;
            mark(r, machine_board::routine);
            // The H1 message arrived in the second just folded.
            if (hardware && r.row.last[static_cast<std::size_t>(message_kind::h1)] == previous) r.fresh = true;
        }
        if (crossed != 0 && r.row.per_minute != 0) {
            // Each bucket the clock enters still holds counts from a minute earlier; those counts
            // leave per_minute and the bucket is zeroed.
            for (std::uint32_t j = 1; j <= crossed; ++j) {
                std::uint16_t& b = r.buckets[(previous / kBucketSeconds + j) % kBuckets];
                r.row.per_minute -= b;
                b = 0;
            }
            mark(r, machine_board::routine);
        }
        if (r.fresh && hardware) {
            // A machine new to the view, or one whose H1 just came: what the handler knows of it now.
            if (const TH1* state = hardware->summary().machine(r.row.id)) set_h1(r, state_of(state->valor()));
            if (const bool ignored = hardware->ignored(r.row.id); ignored != r.row.ignored) {
                r.row.ignored = ignored;
                mark(r, machine_board::urgent);
            }
        }
        r.fresh = false;
        // A switch whose end has passed turns off.
        if (r.row.persistence > 0 && r.row.persistence <= wall_ms) {
            r.row.persistence = -1;
            mark(r, machine_board::urgent);
        }
        // A machine that has never sent a message is never quiet; otherwise it is quiet once more
        // than silence seconds have passed since its last message.
        const bool is_quiet = r.last_any != 0 && second - r.last_any > silence;
        quiet += is_quiet;
        if (is_quiet != r.row.quiet) {
            r.row.quiet = is_quiet;
            mark(r, machine_board::urgent);
        }
        if (r.change == machine_board::unchanged) continue;
        board_.rows_[slot] = r.row;
        // std::max keeps the higher mark already on the board, so a row still waiting there is
        // never lowered before take_changes takes it.
        board_.marks_[slot] = std::max(board_.marks_[slot], r.change);
        r.change = machine_board::unchanged;
    }
    quiet_ = quiet;
    auto& f = board_.figures_;
    f.now = second;
    f.silence_s = silence;
    f.known = count_;
    f.quiet = quiet_;
    f.refused = refused_;
}

void machine_registry::log_refusals(std::chrono::steady_clock::time_point now) {
    if (refused_ == refused_logged_) return;
    // At most one line a minute, giving the refusals since the last line.
    if (refusal_logged_at_ != std::chrono::steady_clock::time_point{} &&
        now - refusal_logged_at_ < std::chrono::minutes(1))
        return;
    TRegisterLog::Log(PackageLogLabel,
                      "[Máquinas] " + std::to_string(refused_ - refused_logged_) +
                          " mensagem(ns) de máquinas além do limite de " + std::to_string(max_machines_) +
                          " máquinas acompanhadas fora da aba Máquinas",
                      true);
    refused_logged_ = refused_;
    refusal_logged_at_ = now;
}

}  // namespace dadosbrutos
