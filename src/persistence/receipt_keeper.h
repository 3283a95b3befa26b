#pragma once
// receipt_keeper: what makes a received message last, in one place: the spool's callbacks, the received ring
// (QoS 1), the receive journal (QoS 0), the MQTT client's durability hooks, and the commit gate of the persistence
// thread.
//
// The rule it holds: a row is committed only once its message is released, and a message is released (journal,
// ring, PUBACK) only once every row it made lasts as long as the acknowledgement promises: written to the spool's
// file (in the kernel: survives kill -9), or synced with `after_sync` (survives a power loss).
//
// Messages are handled in batches on the main loop; after each one the main loop hands over a point, the spool's
// next sequence number: every row of the batch lies below it. A batch is released once the spool lasts up to its
// point: the journal's mark moves past its QoS 0 messages, then the horizon moves to the point. The ring gets the
// batch's QoS 1 messages once their rows are written, in either mode: after kill -9 the spool's file holds them and
// their resends must be known (with `after_sync`, a power loss can leave a ring entry whose rows the disk lost).
// Rows below the horizon may be committed; a row above it belongs to a message that a kill would hand over again
// (journal) or that the broker would send again (no PUBACK yet), so committing it early would store it twice.
//
// A kill between a write of the spool and its release leaves rows in the files whose messages come again (the
// journal's, and the QoS 1 ones whose acknowledgement waited); so does a kill in the middle of a batch's write. The
// journal keeps with each release the point from which rows are not released (the cut), the next process cuts the
// files there before it reads them, and trusts the ring's entries only up to what the files hold: every message
// past the cut is stored once, from its second arrival.
//
// Order at a sync (writer thread): the spool's fdatasync, then the ring's and the journal's msync, then the
// horizon. A power loss after the spool's sync but before the marks' leaves older marks: messages replayed over rows
// the database does not have yet with `after_sync` (their commit waited for the horizon), so never a row twice.
// Without `after_sync` the horizon follows writes: kill -9 doubles nothing, a power loss may replay what the
// journal's older mark still covers.
//
// A record whose write or sync failed is held by the spool and tried again (its batch waits, as for a slow disk);
// only past the spool's retry window is it reported as failed. Records the spool could not write (failed, turned
// away) never reach its files: their messages are released as the records are reported, their rows stay in memory (as without a spool) and may be committed at once. So are
// the batches whose acknowledgements a stop sent without waiting for a disk that hangs (gave_up), and every
// batch handled after them until the spool has written past them: memory and the database keep them meanwhile.
//
// Threads: the writer thread calls the spool's callbacks; handled() on the main loop; wait_committable() on the
// persistence thread; the durability hooks on the network thread and the main loop. Every call is thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "persistence/receive_journal.h"
#include "persistence/received_ring.h"
#include "persistence/spool.h"
#include "platform/mqtt_client.h"

namespace dadosbrutos {

class receipt_keeper {
public:
    // folder: the spool's; session: the broker session's client id (the ring's key); after_sync:
    // ConfirmarAposSincronizar.
    receipt_keeper(std::filesystem::path folder, std::string session, bool after_sync);
    ~receipt_keeper();
    receipt_keeper(const receipt_keeper&) = delete;
    receipt_keeper& operator=(const receipt_keeper&) = delete;

    // Sets the spool's callbacks to this keeper; before the spool is made. The keeper must outlive the spool.
    void wire(spool::options& o);
    // Once the spool is open: its first number starts the horizon, and when the process holds the folder, the
    // journal is opened. Returns the QoS 0 messages an earlier process read whose rows may be missing, oldest
    // first, to be handled again ahead of anything new.
    std::vector<receive_journal::entry> open(spool& s);
    // After open(): the QoS 1 messages an earlier process took whose rows the spool's files hold, oldest first, for
    // the MQTT client's redelivery check. Once.
    std::vector<platform::delivery_id> remembered();

    // The MQTT client's hooks. point: the main loop's point after a batch, or nothing while handled messages wait
    // in memory (messages held for a chain).
    std::shared_ptr<platform::mqtt_client::durability> durability_hooks(
        std::function<std::optional<std::uint64_t>()> point);

    // Main loop: the messages handled since the last call made rows below point; ids: the QoS 1 ones among them;
    // kept: the journal's mark of the last QoS 0 one (0: none kept).
    void handled(std::uint64_t point, std::span<const platform::delivery_id> ids, std::uint64_t kept);
    // Network thread: the acknowledgements of the batches up to point (and of messages not handled yet) left
    // before their rows lasted (a stop while the disk hangs): the database is all that can keep them now, so they are
    // released (journal included, so that a kill after their commit replays nothing over it) and may be committed
    // at once; so is every batch handled until the spool lasts past what was appended by then. A kill in that
    // stretch may store twice a QoS 1 message committed before its acknowledgement left.
    void gave_up(std::uint64_t point);
    // Persistence thread: true once every row below end may be committed; false at the deadline.
    bool wait_committable(std::uint64_t end, std::chrono::steady_clock::time_point deadline);

    // For the tests: the spool's callbacks.
    void written(std::uint64_t end);
    void failed(std::uint64_t from, std::uint64_t to);
    void synced(std::uint64_t end);

private:
    struct pending_point {
        std::uint64_t point;
        std::uint64_t round;  // sync rounds begun before it was handled (after_sync)
    };
    // Every record below end lasts (or failed): the batches whose points it reached are released.
    void lasting(std::uint64_t end);
    // after_sync: the ring's and the journal's releases so far reach the disk, then the horizon follows them.
    void sync_releases();
    void advance_locked(std::uint64_t round_limit);
    std::uint64_t releasable_end() const noexcept;  // under mutex_: batches below it may be released
    void release_locked(std::uint64_t point);  // the batches up to point, at once

    const bool after_sync_;
    const std::filesystem::path folder_;
    const std::string session_;
    received_ring ring_;
    receive_journal journal_;
    bool journal_open_ = false;  // set by open(), before any other call
    spool* spool_ = nullptr;     // set by open()
    std::vector<platform::delivery_id> remembered_;
    std::string identity_;  // the spool's, as the journal keeps it; the writer thread's after open()

    std::mutex mutex_;  // a leaf: nothing is taken under it
    std::condition_variable advanced_;
    std::deque<pending_point> points_;  // handled, not yet released past the horizon; increasing
    std::uint64_t lasting_end_ = 0;     // every record below it lasts or failed
    std::uint64_t horizon_ = 0;
    std::uint64_t rounds_ = 0;
    std::uint64_t given_up_ = 0;  // see gave_up(); until the spool lasts past it, batches release as handled
};

}  // namespace dadosbrutos
