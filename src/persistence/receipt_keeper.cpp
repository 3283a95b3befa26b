#include "persistence/receipt_keeper.h"

#include <algorithm>
#include <utility>

#include "common/uRegisterLog.h"
#include "domain/collector_metrics.h"

namespace dadosbrutos {

receipt_keeper::receipt_keeper(std::filesystem::path folder, std::string session, bool after_sync)
    : after_sync_(after_sync),
      folder_(std::move(folder)),
      session_(std::move(session)),
      ring_(folder_ / "recebidas", session_),
      journal_(folder_ / "entrada") {}

receipt_keeper::~receipt_keeper() = default;

void receipt_keeper::wire(spool::options& o) {
    o.on_written = [this](std::uint64_t end) { written(end); };
    o.on_failed = [this](std::uint64_t from, std::uint64_t to) { failed(from, to); };
    o.on_synced = [this](std::uint64_t end) { synced(end); };
    o.cut_from = [file = folder_ / "entrada"](std::string_view folder_identity) {
        return receive_journal::cut_from(file, receive_journal::identity_digest(folder_identity));
    };
}

std::vector<receive_journal::entry> receipt_keeper::open(spool& s) {
    spool_ = &s;
    {
        std::lock_guard lock(mutex_);
        // The rows below are an earlier process's: written already, and no message of this one made them.
        lasting_end_ = std::max(lasting_end_, s.first_new_seq());
        horizon_ = std::max(horizon_, s.first_new_seq());
    }
    // Only in a folder this process holds: another process writes the same files.
    if (!s.holds_folder()) return {};
    // The files hold every row below the recovered end (the rows of messages that come again were cut): a QoS 1
    // message whose rows lie past it is taken again when the broker resends it.
    try {
        remembered_ = received_ring::load(folder_ / "recebidas", session_, s.recovered_end());
    } catch (const std::exception& e) {  // memory: resends are taken, some may be stored twice
        TRegisterLog::Log(PackageLogLabel, std::string("Spool: ") + e.what(), true);
    }
    journal_open_ = journal_.open();
    if (!journal_open_) return {};
    identity_ = s.id();
    journal_.begin(s.first_new_seq(), receive_journal::identity_digest(identity_));
    return journal_.take_left();
}

std::vector<platform::delivery_id> receipt_keeper::remembered() { return std::exchange(remembered_, {}); }

std::shared_ptr<platform::mqtt_client::durability> receipt_keeper::durability_hooks(
    std::function<std::optional<std::uint64_t>()> point) {
    auto d = std::make_shared<platform::mqtt_client::durability>();
    d->point = std::move(point);
    d->wait = [this](std::uint64_t p, std::chrono::steady_clock::time_point deadline) {
        // Written (synced) is not yet released: until the journal's cut is past a batch, the next start cuts its
        // rows as rows of messages that come again, so its acknowledgement waits for the release too. A batch handled
        // while the sync that covered it was under way is released by the next round; merged batches in the
        // journal are released with the last of them.
        return spool_->write_through(p, after_sync_, deadline) && wait_committable(p, deadline);
    };
    d->handled = [this](std::uint64_t p, std::span<const platform::delivery_id> ids, std::uint64_t kept) {
        handled(p, ids, kept);
    };
    d->gave_up = [this](std::uint64_t p) { gave_up(p); };
    if (journal_open_)
        d->keep = [this](std::string_view topic, std::string_view payload, std::int64_t stamp) {
            const std::uint64_t mark = journal_.keep(topic, payload, stamp);
            if (mark == 0) collector().unjournaled.inc();
            return mark;
        };
    return d;
}

void receipt_keeper::handled(std::uint64_t point, std::span<const platform::delivery_id> ids, std::uint64_t kept) {
    // Ring and journal first: they release at once what already lasts, before the horizon may pass it.
    ring_.handled(point, ids);
    if (journal_open_) journal_.handled(point, kept);
    std::unique_lock lock(mutex_);
    if (lasting_end_ < given_up_) {
        // Until the disk is back, batches are released as they are handled: their rows go to the database as soon
        // as it takes them, and a kill loses only what memory held, as without a spool.
        lock.unlock();
        if (journal_open_) journal_.written(point);
        lock.lock();
        release_locked(point);
        return;
    }
    if (!points_.empty() && point <= points_.back().point) return;  // nothing new since the last point
    if (point <= horizon_) return;
    points_.push_back({point, rounds_});
    if (!after_sync_) advance_locked(UINT64_MAX);
}

void receipt_keeper::gave_up(std::uint64_t point) {
    if (journal_open_) {
        journal_.no_cut();  // before the acknowledgements leave: their rows may be written later
        journal_.written(point);
    }
    // Messages acknowledged but not handled yet make their rows from the spool's next number on.
    const std::uint64_t next = spool_ ? spool_->next_seq() : point;
    std::lock_guard lock(mutex_);
    given_up_ = std::max({given_up_, point, next});
    release_locked(point);
}

void receipt_keeper::release_locked(std::uint64_t point) {
    while (!points_.empty() && points_.front().point <= point) points_.pop_front();
    if (point <= horizon_) return;
    horizon_ = point;
    advanced_.notify_all();
}

void receipt_keeper::written(std::uint64_t end) {
    // The ring at once in either mode: after kill -9 the next process finds these rows in the spool's file, so a
    // resend of their messages must be known.
    ring_.written(end);
    if (after_sync_) return;  // the rest at the sync
    lasting(end);
}

void receipt_keeper::failed(std::uint64_t from, std::uint64_t to) {
    ring_.failed(from, to);
    if (after_sync_) return;  // the sync that follows the failure releases them
    lasting(to);
}

void receipt_keeper::synced(std::uint64_t end) {
    if (!after_sync_) {
        // Not waited for: keeps the files that a restart trusts close to the spool after a power loss.
        ring_.sync();
        if (journal_open_) journal_.sync();
        return;
    }
    lasting(end);
    sync_releases();
}

void receipt_keeper::lasting(std::uint64_t end) {
    if (journal_open_) {
        // A detour gives the spool another identity; the folder names it as its writer's from then on.
        if (std::string id = spool_->id(); id != identity_) {
            journal_.identity(receive_journal::identity_digest(id));
            identity_ = std::move(id);
        }
        journal_.written(end);
    }
    std::lock_guard lock(mutex_);
    lasting_end_ = std::max(lasting_end_, end);
    if (!after_sync_) advance_locked(UINT64_MAX);
}

void receipt_keeper::sync_releases() {
    std::uint64_t round;
    {
        std::lock_guard lock(mutex_);
        round = ++rounds_;  // points handled from here on may release after the msync below
    }
    ring_.sync();
    if (journal_open_) journal_.sync();
    std::lock_guard lock(mutex_);
    advance_locked(round);
}

std::uint64_t receipt_keeper::releasable_end() const noexcept {
    // Not past the journal's cut: a batch released here but not there would have its rows cut at the next start
    // while its acknowledgement has left.
    return journal_open_ ? std::min(lasting_end_, journal_.released_point()) : lasting_end_;
}

void receipt_keeper::advance_locked(std::uint64_t round_limit) {
    std::uint64_t to = horizon_;
    const std::uint64_t end = releasable_end();
    while (!points_.empty() && points_.front().point <= end && points_.front().round < round_limit) {
        to = points_.front().point;
        points_.pop_front();
    }
    if (to == horizon_) return;
    horizon_ = to;
    advanced_.notify_all();
}

bool receipt_keeper::wait_committable(std::uint64_t end, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (horizon_ >= end) return true;
        // Released but not synced yet (handled after the last sync): this thread syncs them rather than wait for
        // a write that may never come.
        if (after_sync_ && !points_.empty() && points_.front().point <= releasable_end()) {
            lock.unlock();
            sync_releases();
            lock.lock();
            continue;
        }
        if (advanced_.wait_until(lock, deadline) == std::cv_status::timeout) return horizon_ >= end;
    }
}

}  // namespace dadosbrutos
