#pragma once
// spool: the durable local copy of every row the service accepted and the database has not committed yet, an
// append-only journal of segment files in one folder.
//
// Owns: the folder's files (segments "<first seq, 20 digits>.seg", the release mark "liberados", the lock file
// "spool.lock", the identities "spool.id" and its copy "spool.id.copia", the number reservation "reservado", the
// subfolder "corrompidos/" for damaged segments), their descriptors, and one writer thread
// ("spool"). append() only copies the record into a memory buffer under a short lock; the writer thread moves the
// buffer to the current segment with write() at least every write_interval (sooner when the buffer is large),
// runs fdatasync every sync_interval, rolls segments, enforces the size bound and deletes segments whose records
// were all released. release() and the readers run on their callers' threads and never wait on the disk under
// the append lock.
//
// Disk trouble never reaches the appender. A write or sync that fails holds its records back (with those written
// since the last sync, whose pages the kernel may have dropped, when resync_unsynced) and tries them again on a new
// segment, for
// retry_for at most: until then they count as neither written nor failed, so whatever waits for them (an
// acknowledgement, a release of their messages) waits too. Past retry_for, past max_buffer_bytes held, or at the
// stop, they fail, and so does every record the disk refuses until a sync succeeds again. Failed records (and
// those that found the buffer full because the disk fell max_buffer_bytes behind) are counted, durable() turns
// false, a line is logged (at most once a minute) and the next write group tries a new segment. Such records are
// absent from the files: a reader sees their sequence numbers skipped. The caller keeps them in memory, or, for
// records it said it keeps no copy of, learns how many were lost.
//
// Opening scans the existing segments in order, validates every record, cuts a torn tail off the last segment,
// moves a damaged segment aside (keeping the records before the damage) and offers the records not released
// before the stop through read_from(). Releases survive a restart as a mark, synced with the records: every
// record below it was released. A record released out of order above the mark is offered again after a restart.
//
// Numbering: the database keeps, per identity, the last sequence number it committed of each queue, and a replay
// skips the records at or below it; so an identity never hands a number out twice. Numbers increase across
// restarts: "reservado" holds, synced, a bound below which every number handed out lies; the writer renews it
// when half of it is used, and an append never passes it. Numbers the writer could not reserve in time (a stalled
// disk, a folder that cannot be written) go to records turned away at once under a new identity, kept by the caller
// in memory; once the writer can write again that identity becomes the folder's, and records reach the disk under
// it. The identities whose records may still be in the folder are kept in "spool.id", synced before a record
// carries them. A folder whose lock file cannot be opened or locked is not written: its records are kept by the
// caller, under an identity of this process alone. So are they while the folder cannot be made; the writer takes
// it up once it can, unless spool files appeared in it meanwhile (those wait for a restart).
//
// Every process hands its numbers out under an identity of its own, so that copies of a folder (restored from a
// backup, cloned with a machine image) never share an identity and number for different records: the records a
// copy holds carry the identity of the process that wrote them, and that process's positions tell which of them
// the database has. Folders of versions that kept one identity across processes may carry an unchecked mark: the
// numbers from unchecked_from() on were not checked against the database's positions yet, and the mark stays in the
// folder until they are. The caller reads the positions, then either confirms the identity or, when one reaches
// those numbers, gives them a new identity (kept in the folder too); the records below keep theirs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fd_owner.h"

namespace dadosbrutos {

// One record as read back; the payload views the reader's buffer.
struct spool_record {
    std::uint64_t seq;
    std::int64_t stamp_us;  // receive time, microseconds since the epoch
    std::uint8_t kind;
    std::string_view payload;
};

class spool {
public:
    // Figures for the metrics; each one read on its own (no common instant).
    struct gauges {
        std::uint64_t unreleased_records;  // in segment files
        std::uint64_t disk_bytes;          // of all segment files
        std::int64_t oldest_unreleased_stamp_us;  // 0 when no record on disk waits; to about a second
        std::uint64_t dropped_records;     // unreleased, deleted to hold max_bytes
        std::uint64_t failed_records;      // never reached the disk
        bool durable;
        // Time the writer thread spent in write() and in fdatasync, and how many calls.
        std::uint64_t writes;
        std::uint64_t write_ns;
        std::uint64_t syncs;
        std::uint64_t sync_ns;
    };

    struct options {
        std::filesystem::path folder;  // created when missing
        std::uint64_t segment_bytes = 64ull << 20;
        // Files on disk never pass it: the oldest segments go first, their unreleased records counted as dropped.
        std::uint64_t max_bytes = 2048ull << 20;
        std::chrono::milliseconds write_interval{10};
        std::chrono::milliseconds sync_interval{100};  // 0: fdatasync after every write group
        std::size_t write_threshold = 1 << 20;          // buffered bytes that wake the writer before its interval
        // Buffered bytes the writer may fall behind by (a stalled disk); past it records count as failed at once.
        std::size_t max_buffer_bytes = 64 << 20;
        // How long records whose write or sync failed are held and tried again before they count as failed (0:
        // they fail at once).
        std::chrono::milliseconds retry_for{5000};
        // What a failed sync does with the records written since the last one. True: they leave the file and are
        // held (what waits for them waits for a sync). False: they stay in the file as written, where a kill -9
        // leaves them (what waits for them was told once they were written), and only a power loss may take them.
        bool resync_unsynced = false;
        // Sequence numbers reserved ahead of the appends; renewed when half of them are used. More than twice the
        // records max_buffer_bytes holds, so that only a writer already turning records away can reach it.
        std::uint64_t reserve_ahead = 1 << 23;
        // Called by the writer thread with the spool's figures about once a second, and once more at the end.
        std::function<void(const gauges&)> on_gauges;
        // Called by the writer thread right after records reached a segment file: every record below end is in the
        // files, but those reported to on_failed.
        std::function<void(std::uint64_t end)> on_written;
        // Called by the writer thread for records from..to-1 that did not reach the files, or whose sync failed.
        std::function<void(std::uint64_t from, std::uint64_t to)> on_failed;
        // Called by the writer thread once every record below end is synced or was reported to on_failed; after the
        // fdatasync that made them so, before any waiter of write_through(sync) hears of it.
        std::function<void(std::uint64_t end)> on_synced;
        // Called once at opening, with the folder held and before its segments are read, with the identity the
        // folder names as its last writer's: the records numbered from the returned number on (0: none) are cut
        // from the files. Their messages come again.
        std::function<std::uint64_t(std::string_view folder_identity)> cut_from;
    };

    // An identity and the sequence numbers [from, end) handed out under it.
    struct identity_range {
        std::string id;
        std::uint64_t from = 0;
        std::uint64_t end = UINT64_MAX;
    };


private:
    struct chunk;  // bytes of a file being parsed, for the scan and the readers

public:
    // Reads records in sequence order from the files, in chunks, while appends go on. Used by one thread at a
    // time; must not outlive its spool.
    class reader {
    public:
        // The next records at or after position() not released yet, about max_bytes of them; the views stay valid
        // until the next call. Empty once everything appended before the call has been read.
        std::span<const spool_record> next(std::size_t max_bytes = 1 << 20);
        // The sequence number the next call starts at.
        std::uint64_t position() const noexcept { return pos_; }

        reader(reader&&) noexcept;
        reader& operator=(reader&&) noexcept;
        ~reader();

    private:
        friend class spool;
        reader(spool& owner, std::uint64_t from);
        bool open_segment();
        // How far the open segment is written; one deleted meanwhile is read to the end of its file.
        struct extent {
            std::uint64_t limit = 0;  // bytes
            std::uint64_t end = 0;    // one past its last record
            bool sealed = true;
        };
        extent open_extent() const;
        // Parses the open segment's bytes up to limit into out_; false when it is damaged (and given up).
        bool take_records(std::uint64_t limit, std::size_t max_bytes, std::size_t& rsize);
        // Everything on disk is read: lets the writer put down what is still buffered. False when nothing was.
        bool wait_for_writer();
        void give_up(std::uint64_t at, const std::string& why);

        spool* spool_;
        std::uint64_t pos_;
        platform::fd_owner fd_;
        std::uint64_t segment_first_ = 0;  // name of the open segment
        std::uint64_t damaged_ = 0;        // a segment given up on (its readable part was read)
        std::unique_ptr<chunk> chunk_;
        std::vector<spool_record> out_;
    };

    // Never throws for disk trouble: a folder that cannot be used leaves the spool not durable (retrying, unless
    // its lock is the trouble).
    explicit spool(options opts);
    ~spool();  // writes and syncs what was appended, then stops the writer
    spool(const spool&) = delete;
    spool& operator=(const spool&) = delete;

    // Copies the record into the write buffer and returns its sequence number (strictly increasing, also across
    // restarts). Any thread; never waits on the disk. Throws std::length_error for a payload of 4 GiB or more.
    std::uint64_t append(std::uint8_t kind, std::int64_t stamp_us, std::string_view payload);
    // The same with the payload in pieces, joined in the record (no copy of them beforehand).
    std::uint64_t append(std::uint8_t kind, std::int64_t stamp_us, std::span<const std::string_view> parts);
    // The same; `buffered` false: the record was turned away at once (a full buffer, numbers past the reservation)
    // and will not be in the files. sole_copy: the caller keeps no other copy of the record once it is buffered, so
    // a failed write or sync of it counts in lost_sole_copies().
    std::uint64_t append(std::uint8_t kind, std::int64_t stamp_us, std::span<const std::string_view> parts,
                         bool& buffered, bool sole_copy = false);

    // Writes and syncs everything appended before the call (or counts it as failed), then returns.
    void flush();
    // Has the records below end written (sync: and synced), or counted as failed, without waiting for the write
    // interval. False at the deadline.
    bool write_through(std::uint64_t end, bool sync, std::chrono::steady_clock::time_point deadline);
    // Waits until the records below end are written, or counted as failed, at the writer's own pace. False at the
    // deadline.
    bool wait_written(std::uint64_t end, std::chrono::steady_clock::time_point deadline);

    // The database committed these records. Any thread; idempotent; a record already gone is ignored.
    void release(std::uint64_t seq);
    void release(std::span<const std::uint64_t> seqs);

    // Records from seq on, in order. The records found at opening run from oldest_unreleased() up to
    // first_new_seq().
    reader read_from(std::uint64_t seq);
    // Lowest sequence number not released yet (the next one to be handed out when none waits).
    std::uint64_t oldest_unreleased() const;
    // Sequence number of the first record appended by this process.
    std::uint64_t first_new_seq() const noexcept { return first_new_seq_; }
    // Every record an earlier process wrote below it is in the files found at opening, or was released.
    std::uint64_t recovered_end() const noexcept { return recovered_end_; }
    // Sequence number the next append gets: every record below it has been appended.
    std::uint64_t next_seq() const noexcept { return appended_end_.load(std::memory_order_acquire); }
    // The identity of the records appended now. Sequence numbers are unique within an identity only.
    std::string id() const;
    // The identity seq was handed out under.
    identity_range identity_of(std::uint64_t seq) const;
    // Every identity records of this spool may carry, oldest first.
    std::vector<std::string> ids() const;
    // The first sequence number not checked against the database's positions yet; 0 when all are.
    std::uint64_t unchecked_from() const;
    // No position of identity_of(unchecked_from()) reaches unchecked_from(): the folder is the one the database
    // knows. Clears the mark, in the folder too.
    void confirm_identity();
    // A position of this folder's identity that its own history cannot explain: the numbers from unchecked_from()
    // on (from first_new_seq() when that is 0) take a new identity, kept in the folder; the records below keep
    // theirs. Returns the new identity.
    identity_range replace_identity();
    // The record waits in the files or on its way there: not released, failed, dropped or turned away.
    bool kept(std::uint64_t seq) const;
    // Records appended as sole copies that failed since the last call: nothing is left of them.
    std::uint64_t lost_sole_copies() noexcept { return sole_lost_.exchange(0); }

    bool durable() const noexcept { return durable_.load(std::memory_order_relaxed); }
    // The folder was locked for this process at opening: no other process writes its files.
    bool holds_folder() const noexcept { return locked_at_opening_; }
    // True the first time only: the caller is the first to take over what an earlier process left.
    bool first_take_over() noexcept { return !taken_over_.exchange(true); }
    gauges read_gauges() const noexcept;

private:
    struct index_point {
        std::uint64_t seq;
        std::uint64_t offset;
        std::int64_t stamp_us;
    };
    struct segment {
        std::uint64_t end = 0;    // one past the last record in the file
        std::uint64_t bytes = 0;  // file size holding those records
        std::uint64_t unreleased = 0;
        bool sealed = false;              // no record will be added
        std::vector<index_point> index;  // sparse, for seeks and the oldest stamp
    };
    struct failure {
        int err = 0;
        std::string_view what;
        std::filesystem::path file;
        explicit operator bool() const noexcept { return err != 0; }
    };

    static options normalized(options o);
    std::filesystem::path segment_path(std::uint64_t first) const;

    // Opening (constructor only).
    void open_folder();
    void load_ids();  // from the folder, or a new identity
    // Reads every segment file, mends or sets aside the damaged ones, and takes over what they hold.
    void scan_segments();
    struct scanned_segment;
    std::vector<std::uint64_t> segment_numbers() const;  // sorted; leftover copies removed
    // The valid records of one file, from its header on; `after` is where the previous kept segment ended.
    // From `cut` on, records are counted but not kept.
    static scanned_segment read_segment(int fd, std::uint64_t first, std::uint64_t size, std::uint64_t after,
                                        std::uint64_t cut, chunk& c);
    // The folder's last writer, as "spool.id" names it; empty when it names none.
    std::string last_writer() const;
    // A damaged file: the torn tail of the last one is cut, any other damage sets the file aside. Returns a number
    // past every record the file may have held.
    std::uint64_t mend_segment(const scanned_segment& s, int fd, bool last, bool& moved_any);
    void adopt_segments(std::vector<scanned_segment>& kept, std::uint64_t mark, std::uint64_t next);
    // The folder's identities to "spool.id" and "spool.id.copia", synced; 0 or the error number. With
    // id_file_mutex_ held.
    int write_ids();
    std::string ids_text() const;
    // Writer thread (and the constructor).
    bool reserve(std::uint64_t upto);  // synced; on failure logged, the old reservation stays
    bool attach();                     // takes up a folder that could not be made at opening
    void renew_reservation();
    void writer_loop();
    void publish_gauges() noexcept;
    // Records numbered [first, end) whose bytes (of the first ones: the rest were turned away) wait to be written
    // again after a failure.
    struct held_run {
        std::vector<char> bytes;
        std::uint64_t first = 0;
        std::uint64_t end = 0;
        bool detoured = false;
    };
    // Writes the records of group numbered from seq on (seq moves past those written); the records from
    // bytes_end's number to group_end were turned away. Returns the offset in group reached: its size once every
    // record is written, less when the disk refused the rest.
    // detoured: the records after the buffered ones were turned away past the reservation.
    std::size_t write_group(std::vector<char>& group, std::uint64_t& seq, std::uint64_t group_end, bool detoured);
    // Holds for a retry the records of group the disk refused, from `at` (numbered seq) to group_end, behind the
    // runs held already, and what abandon_current() took back ahead of them all.
    void hold(const std::vector<char>& group, std::size_t at, std::uint64_t seq, std::uint64_t group_end,
              bool detoured);
    // Writes the held runs in order; false when the disk refused one again (what is left stays held).
    bool write_held();
    // Fails the held runs when holding() ends or the retry window or max_buffer_bytes runs out.
    void give_up_held(std::chrono::steady_clock::time_point now);
    void fail_held();
    // Records may be held back rather than failed: a retry window, not used up, not stopping.
    bool holding() const noexcept;
    std::uint64_t held_bytes() const noexcept;
    failure open_current(std::uint64_t first);
    void commit_run(std::uint64_t first, std::uint64_t end, std::uint64_t bytes);
    bool sync_current();
    void abandon_current(bool sync_failed);
    void take_back_unsynced();
    void seal_current();
    bool make_room(std::uint64_t bytes);
    void write_mark();
    void fail_records(std::uint64_t from, std::uint64_t to);
    void report_failure(const failure& f);
    void log_failure(const failure& f);
    void log_trouble(const std::string& message);
    bool trouble_due();
    void note_success();
    // Segments and releases: with seg_mutex_ held (the _locked ones) or taking it.
    void mark_sealed(std::uint64_t first);
    void count_release_locked(std::uint64_t seq, std::vector<std::filesystem::path>& unlink);
    void erase_segment_locked(std::map<std::uint64_t, segment>::iterator it,
                              std::vector<std::filesystem::path>& unlink);
    void drop_locked(std::map<std::uint64_t, segment>::iterator it, std::vector<std::filesystem::path>& unlink);
    void extend_bits_locked(std::uint64_t end);
    bool set_bit_locked(std::uint64_t seq);
    void clear_bit_locked(std::uint64_t seq);
    bool released_locked(std::uint64_t seq) const;
    void drop_released(std::vector<spool_record>& records) const;
    void set_range_locked(std::uint64_t from, std::uint64_t to);
    std::uint64_t count_set_locked(std::uint64_t from, std::uint64_t to) const;
    void advance_low_locked();
    static void remove_files(const std::vector<std::filesystem::path>& files) noexcept;
    // Waits until the writer handled every record below end (written or failed); sync: and fdatasync'd.
    void wait_processed(std::uint64_t end, bool sync);

    const options opts_;
    const std::filesystem::path corrupt_folder_;
    std::uint64_t first_new_seq_ = 1;
    std::uint64_t recovered_end_ = 1;
    bool usable_ = false;  // false: the folder's lock is another process's, or cannot be had
    bool locked_at_opening_ = false;
    std::atomic<bool> attached_{false};  // the folder is locked and holds our identities (set by the writer)

    // Identities, guarded by id_mutex_ (taken inside mutex_, never while waiting on the disk).
    mutable std::mutex id_mutex_;
    std::vector<identity_range> ids_;  // by `from`; the last is the current one
    std::uint64_t unchecked_ = 0;      // see unchecked_from()
    std::mutex id_file_mutex_;         // one writer of "spool.id" at a time

    // Append side, guarded by mutex_.
    mutable std::mutex mutex_;
    std::condition_variable wake_;       // the writer's
    std::condition_variable processed_;  // flush waiters'
    std::vector<char> buffer_;
    std::uint64_t buffer_first_ = 1;  // seq of buffer_'s first record
    std::uint64_t next_seq_ = 1;
    std::chrono::steady_clock::time_point buffer_since_{};
    bool buffer_full_ = false;  // records are turned away until the writer takes the buffer
    // Appends at or past it are turned away: numbers not reserved on disk for the current identity.
    std::uint64_t reserve_limit_ = UINT64_MAX;
    bool detoured_ = false;  // past the reservation, under a new identity not yet in the folder
    std::string spare_id_;   // the identity the next detour takes
    std::uint64_t write_target_ = 0;  // writers of these seqs' records are waited for
    std::uint64_t sync_target_ = 0;
    std::uint64_t written_end_ = 0;  // every record below it was written or failed
    std::uint64_t synced_end_ = 0;   // ... and synced
    // Sole copies (see append()) not yet synced, as ranges of numbers [from, to).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sole_;
    bool stop_ = false;
    std::atomic<std::uint64_t> appended_end_{1};  // next_seq_, readable without the lock

    // Segments and releases, guarded by seg_mutex_.
    mutable std::mutex seg_mutex_;
    std::map<std::uint64_t, segment> segments_;  // by first seq
    std::deque<std::uint64_t> bits_;  // one per seq from bits_base_ on: released (or failed, dropped)
    std::uint64_t bits_base_ = 0;     // a multiple of 64
    std::uint64_t low_ = 1;           // every seq below it is released
    std::uint64_t disk_end_ = 1;      // every record below it was written, failed or dropped

    // Writer thread only.
    std::vector<char> spare_;
    platform::fd_owner current_fd_;
    std::uint64_t current_first_ = 0;
    std::uint64_t current_bytes_ = 0;
    std::uint64_t current_synced_bytes_ = 0;
    std::uint64_t current_synced_end_ = 0;
    std::uint64_t current_end_ = 0;
    index_point last_point_{};
    std::vector<index_point> run_points_;
    bool unsynced_ = false;           // the current segment has writes not synced yet
    bool failed_since_sync_ = false;
    // Bytes of the records written to the current segment since its last sync, [current_synced_end_,
    // current_end_): what a failed sync takes back to write again.
    std::vector<char> unsynced_copy_;
    std::deque<held_run> held_;           // in number order, contiguous but for turned-away tails
    std::optional<held_run> taken_back_;  // by abandon_current(): goes ahead of every held run
    std::chrono::steady_clock::time_point held_since_{};
    std::chrono::steady_clock::time_point retry_at_{};  // no retry before it
    bool stopping_ = false;
    bool memory_only_ = false;  // a retry window ran out: failures fail at once until a sync succeeds
    platform::fd_owner mark_fd_;
    platform::fd_owner reserve_fd_;
    std::uint64_t reserved_ = 0;  // numbers below it may have been handed out (kept in "reservado")
    std::uint64_t mark_written_ = 0;
    std::chrono::steady_clock::time_point last_sync_{};
    std::chrono::steady_clock::time_point last_gauges_{};  // by the writer
    std::chrono::steady_clock::time_point last_failure_log_{};
    bool failing_ = false;

    platform::fd_owner lock_fd_;  // keeps a second process out of the folder

    std::atomic<bool> durable_{false};
    std::atomic<bool> taken_over_{false};
    std::atomic<std::uint64_t> unreleased_{0};
    std::atomic<std::uint64_t> disk_bytes_{0};
    std::atomic<std::int64_t> oldest_stamp_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> failed_{0};
    std::atomic<std::uint64_t> sole_lost_{0};
    std::atomic<std::uint64_t> low_mirror_{1};
    std::atomic<std::uint64_t> writes_{0};
    std::atomic<std::uint64_t> write_ns_{0};
    std::atomic<std::uint64_t> syncs_{0};
    std::atomic<std::uint64_t> sync_ns_{0};

    std::thread writer_;  // last: starts once everything above is set
};

}  // namespace dadosbrutos
