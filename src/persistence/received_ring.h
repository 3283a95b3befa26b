#pragma once
// received_ring: the last QoS 1 messages whose rows reached the spool's file, kept in a small file of the spool
// folder ("recebidas") so that the redelivery check survives the death of the process.
//
// After kill -9 the broker sends again what it had not seen acknowledged. A message whose rows were written but
// whose acknowledgement had not left (or left and died unread with the connection) is one of them: the next process
// seeds its redelivery check with this file and drops the repeat instead of storing it twice. An entry is written
// only after its message's rows are in the spool's file, by the spool's writer thread right after the write, and
// carries the spool point its rows lie below: a next process trusts it only when the files it found hold every row
// below that point (a power loss, or a cut of rows whose messages come again, may have taken them).
//
// Owns: the file, mapped shared (its stores reach the kernel as they are made, so a killed process leaves them),
// and the entries waiting for their rows to be written. Threads: handled() on the main loop, written() and failed()
// on the spool's writer thread; load() before either.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "platform/redelivery_matcher.h"

namespace dadosbrutos {

class received_ring {
public:
    static constexpr std::size_t capacity = platform::max_unacknowledged;

    // The entries of the file, oldest first; none when it is missing, not a ring, or of another session (client
    // id): packet identifiers mean nothing across sessions. Damaged entries are left out, and so are, in the file
    // too, those from the first whose rows lie past rows_end (the spool's files hold no record from there on: their
    // messages come again and must be taken).
    static std::vector<platform::delivery_id> load(const std::filesystem::path& file, std::string_view session,
                                                   std::uint64_t rows_end = UINT64_MAX);

    // The file is opened (made when missing, not a ring or of another session) at the first write.
    received_ring(std::filesystem::path file, std::string_view session);
    ~received_ring();
    received_ring(const received_ring&) = delete;
    received_ring& operator=(const received_ring&) = delete;

    // These messages' rows have the spool sequence numbers from the last call's point up to this point. Called
    // after every batch handled, with or without QoS 1 messages.
    void handled(std::uint64_t point, std::span<const platform::delivery_id> ids);
    // Every record below end was written to the spool's file, but those reported failed.
    void written(std::uint64_t end);
    // Records from..to-1 did not reach the file: the messages waiting are left out of the file.
    void failed(std::uint64_t from, std::uint64_t to);
    // After the spool's own sync: the entries reach the disk.
    void sync() noexcept;

private:
    struct waiting {
        std::uint64_t point;
        platform::delivery_id id;
    };
    bool map();  // false when the file cannot be used (logged once)
    void put(const platform::delivery_id& id, std::uint64_t point) noexcept;

    const std::filesystem::path file_;
    const std::uint64_t session_;
    std::mutex mutex_;
    std::deque<waiting> waiting_;  // by point
    std::uint64_t last_point_ = 0;  // of the last handled()
    std::uint64_t failed_to_ = 0;   // every failure lies below it
    std::uint64_t written_end_ = 0;  // every record below it was written or failed
    char* base_ = nullptr;         // the mapping, or null
    bool unusable_ = false;
};

}  // namespace dadosbrutos
