#pragma once
// receive_journal: every QoS 0 message as the network thread reads it, kept in a file of the spool folder
// ("entrada") until the rows it made are in the spool's file, so that kill -9 loses no message the process read.
//
// A QoS 0 message has no acknowledgement to hold back: once read it exists only in this process until the spool's
// writer puts its rows down (a hand-over and a write interval later). The network thread copies it into a file
// mapped shared, a copy into the kernel that outlives the process; the spool's writer thread moves the release mark
// past it once the rows are written. The next process takes what lies past the mark and hands it to the chain again,
// before anything new, with its first receive time. The database commits no row the spool has not written (the
// persistence thread waits for it), so a message past the mark has no row committed yet.
//
// The spool's writer may have put down rows of messages that are still past the mark when a kill comes (the rows
// are written, the release is not; or a batch is written in part). Those messages come again (this journal hands
// the QoS 0 ones over, the broker resends the QoS 1 ones, whose acknowledgement waited for the release), so their
// rows must not: with every release the journal also keeps the spool number from which the rows belong to messages
// not released, the cut. The next process cuts the spool's files there before reading them, provided the folder's
// last writer was the process that kept the cut (its identity's digest beside it), and no QoS 0 message that found
// no room here lies past the mark (its rows are all that is left of it: nothing is cut then). A stop that sends
// acknowledgements early (no_cut()) ends the cuts for the process.
//
// File: a header (magic, a random epoch that every entry's check covers, new whenever an opening finds nothing left,
// the data size, the release mark, the released state, the first number not kept) and a ring of entries (check,
// size, number, topic size, receive time, topic, payload). An entry that does not fit before the end starts the next
// lap; a zero size tells a reader so. The mark names the position and number of the first entry not released, in
// one 8-byte store: a kill never leaves half of it. The released state (mark, cut, identity) sits in two slots, one
// of them named by a selector: a release fills the other one, switches the selector, then moves the mark; an opening
// takes the later of the two marks. The file is allocated whole when made, so that a full disk never faults a store
// into it.
//
// Threads: keep() on the network thread, handled() on the main loop, written() on the spool's writer thread; open()
// and take_left() before keep() and handled() run. A message that finds no room (its rows wait for a disk that hangs) is not
// kept: counted, logged at most once a minute, and as exposed to a kill as before.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace dadosbrutos {

class receive_journal {
public:
    // At 4,000 messages a second of about 60 bytes, half a minute of a spool that cannot write.
    static constexpr std::uint64_t default_bytes = std::uint64_t(8) << 20;

    struct entry {
        std::int64_t stamp_us;  // receive time, microseconds since the epoch
        std::string topic;
        std::string payload;
    };

    explicit receive_journal(std::filesystem::path file, std::uint64_t data_bytes = default_bytes);
    ~receive_journal();
    receive_journal(const receive_journal&) = delete;
    receive_journal& operator=(const receive_journal&) = delete;

    // The spool number from which the rows in the spool's folder belong to messages that come again (0: cut
    // nothing), as the last process that used the file left it; folder_identity: the digest of the identity the
    // spool's folder names as its last writer's. Reads only; with the folder held.
    static std::uint64_t cut_from(const std::filesystem::path& file, std::uint64_t folder_identity);
    // The digest kept beside the cut.
    static std::uint64_t identity_digest(std::string_view spool_identity) noexcept;

    // Maps the file (made when missing, of another size or not a journal) and reads what an earlier process left
    // past the mark; false when it cannot be used (logged): nothing is kept then.
    bool open();
    // After open(): this process's rows start at `first` (the spool's first new number), under the spool identity
    // whose digest is `identity`; the earlier process's cut is spent.
    void begin(std::uint64_t first, std::uint64_t identity);
    // The spool took another identity: later releases keep it beside the cut.
    void identity(std::uint64_t digest);
    // Acknowledgements leave before their rows are written (a stop): from now on nothing is cut.
    void no_cut();
    // The messages an earlier process read and whose rows may be missing, oldest first. Once.
    std::vector<entry> take_left();

    // Network thread: copies the message in. Its mark (never 0), or 0 when it was not kept.
    std::uint64_t keep(std::string_view topic, std::string_view payload, std::int64_t stamp_us) noexcept;
    // Main loop: the messages handled since the last call made rows below the spool's `point`; `mark`: past the
    // last of them kept (0: none kept since the last call). Those left by an earlier process count as kept before the
    // first mark of this one.
    void handled(std::uint64_t point, std::uint64_t mark);
    // Spool's writer thread: every record below `end` was written or counted as failed (rows of a failed write stay
    // in memory, as without a journal: their messages are released too).
    void written(std::uint64_t end);
    // Spool's writer thread, after the spool's own sync: the entries and the mark reach the disk, so that a power
    // loss replays no message whose rows a synced spool already holds.
    void sync() noexcept;

    std::uint64_t not_kept() const noexcept { return not_kept_.load(std::memory_order_relaxed); }
    // The point up to which the cut releases rows: what lies below it is never cut (UINT64_MAX once nothing is
    // cut). It trails the writes while batches wait merged, so that whatever releases messages must not pass it.
    std::uint64_t released_point() const noexcept { return released_point_.load(std::memory_order_acquire); }

private:
    struct waiting {
        std::uint64_t point;
        std::uint64_t mark;
    };
    bool map_file();
    void scan();  // the entries past the mark, into left_
    std::uint64_t mark_now() const noexcept;
    // The batches below point are released; mark: past their last entry (0: no entry of theirs).
    void commit(std::uint64_t point, std::uint64_t mark) noexcept;
    void note_no_room() noexcept;

    const std::filesystem::path file_;
    const std::uint64_t data_bytes_;
    char* base_ = nullptr;
    std::uint64_t epoch_ = 0;
    std::vector<entry> left_;

    // Network thread.
    std::uint64_t write_at_ = 0;    // offset of the next entry
    std::uint32_t next_number_ = 0;
    std::atomic<std::uint64_t> not_kept_{0};
    std::uint64_t unlogged_ = 0;
    std::chrono::steady_clock::time_point logged_{};

    // Main loop and writer thread.
    std::mutex mutex_;
    std::deque<waiting> waiting_;  // by point
    std::uint64_t left_mark_ = 0;  // past what an earlier process left, until this one's first mark
    std::uint64_t processed_ = 0;  // the writer's end
    std::uint64_t released_ = 0;   // the last mark released
    std::uint64_t identity_ = 0;
    bool cutting_ = false;         // from begin() until no_cut()
    std::atomic<std::uint64_t> released_point_{0};  // see released_point()
};

}  // namespace dadosbrutos
