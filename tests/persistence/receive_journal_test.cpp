// The file of QoS 0 messages read and not yet in the spool: what a next process takes back (everything past the
// release mark, in order, with its receive time), and what it must not take back (what was released, what is torn,
// damaged or of an older lap).
#include "persistence/receive_journal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/servers.h"
#include "support/spool_files.h"

namespace dadosbrutos::testing {
namespace {

class ReceiveJournal : public ::testing::Test {
protected:
    // What a next process finds.
    std::vector<std::string> left(std::uint64_t data_bytes = receive_journal::default_bytes) {
        receive_journal j(file, data_bytes);
        EXPECT_TRUE(j.open());
        std::vector<std::string> payloads;
        for (auto& e : j.take_left()) {
            EXPECT_EQ(e.topic, "/IoT/M0012/C1");
            EXPECT_EQ(e.stamp_us, 1000 + std::stoll(e.payload));
            payloads.push_back(e.payload.substr(0, e.payload.find(' ')));
        }
        return payloads;
    }
    // Sizes vary with the value (padded with spaces), so that laps end at every place.
    static std::uint64_t keep(receive_journal& j, int value, bool padded = false) {
        return j.keep("/IoT/M0012/C1", std::to_string(value) + std::string(padded ? value % 29 : 0, ' '),
                      1000 + value);
    }
    static std::vector<std::string> values(int from, int to) {
        std::vector<std::string> v;
        for (int i = from; i < to; ++i) v.push_back(std::to_string(i));
        return v;
    }

    // The release mark as the file holds it.
    std::uint64_t raw_mark() {
        std::uint64_t m = 0;
        std::ifstream f(file, std::ios::binary);
        f.seekg(24);
        f.read(reinterpret_cast<char*>(&m), sizeof m);
        return m;
    }
    void set_raw_mark(std::uint64_t m) {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(24);
        f.write(reinterpret_cast<const char*>(&m), sizeof m);
    }

    temp_dir dir;
    std::filesystem::path file = dir.path() / "entrada";
};

TEST_F(ReceiveJournal, ANextProcessTakesBackWhatWasNotReleasedInOrder) {
    {
        receive_journal j(file);
        ASSERT_TRUE(j.open());
        EXPECT_TRUE(j.take_left().empty());
        std::uint64_t marks[6];
        for (int i = 0; i < 6; ++i) marks[i] = keep(j, i);
        j.handled(10, marks[1]);  // messages 0 and 1 made rows below 10
        j.handled(20, 0);         // none kept since: nothing to release
        j.handled(30, marks[3]);
        j.written(25);  // rows of 0 and 1 written, those of 2 and 3 not all
        EXPECT_EQ(left(), values(2, 6));
        j.written(30);
        EXPECT_EQ(left(), values(4, 6));
    }  // killed: 4 and 5 were never handled
    {
        receive_journal next(file);
        ASSERT_TRUE(next.open());
        EXPECT_EQ(next.take_left().size(), 2u);
        // The next process's own messages follow those left.
        const auto mark = keep(next, 6);
        EXPECT_EQ(left(), values(4, 7));
        next.written(5);
        next.handled(5, 0);  // what was left went through the chain: its rows below 5, written already
        EXPECT_EQ(left(), values(6, 7));
        next.handled(8, mark);
        next.written(8);
    }
    EXPECT_TRUE(left().empty());
}

TEST_F(ReceiveJournal, LeftEntriesAreReleasedWithTheFirstMarkOfTheNextProcess) {
    {
        receive_journal j(file);
        ASSERT_TRUE(j.open());
        keep(j, 0);
        keep(j, 1);
    }
    receive_journal next(file);
    ASSERT_TRUE(next.open());
    EXPECT_EQ(next.take_left().size(), 2u);
    const auto mark = keep(next, 2);
    next.handled(4, mark);  // the left ones were handled before it
    next.written(4);
    EXPECT_TRUE(left().empty());
}

// Entries left unreleased that did not reach the end of the ring: the next process goes on after them, with the
// whole rest of the ring to fill, not at its start (where the mark's room ends at once).
TEST_F(ReceiveJournal, ANextProcessGoesOnAfterTheEntriesLeft) {
    constexpr std::uint64_t data = 4096;
    {
        receive_journal j(file, data);
        ASSERT_TRUE(j.open());
        const auto mark = keep(j, 0);
        j.handled(2, mark);
        j.written(2);                           // released: the mark sits past the ring's first entry
        for (int i = 1; i < 10; ++i) keep(j, i);  // left for the next process
    }
    receive_journal next(file, data);
    ASSERT_TRUE(next.open());
    EXPECT_EQ(next.take_left().size(), 9u);
    for (int i = 10; i < 40; ++i) ASSERT_NE(keep(next, i), 0u) << i;
    EXPECT_EQ(next.not_kept(), 0u);
    EXPECT_EQ(left(data), values(1, 40));
}

// A small ring over many laps: the entries past the mark come back whole, wherever the lap ends.
TEST_F(ReceiveJournal, TheRingWrapsWithoutLosingOrReplayingAnEntry) {
    constexpr std::uint64_t data = 4096;
    std::uint64_t point = 1;
    receive_journal j(file, data);
    ASSERT_TRUE(j.open());
    int next = 0;
    for (int round = 0; round < 200; ++round) {
        const int first_unreleased = next;
        std::uint64_t mark = 0;
        for (int k = 0; k < 1 + round % 7; ++k) mark = keep(j, next++, true);
        ASSERT_NE(mark, 0u) << round;
        if (round % 3 == 2) {
            ASSERT_EQ(left(data), values(first_unreleased, next)) << round;
        }
        j.handled(++point, mark);
        j.written(point);
    }
    // Unreleased entries across the end of the ring.
    const int from = next;
    for (int k = 0; k < 40; ++k) ASSERT_NE(keep(j, next++, true), 0u);
    EXPECT_EQ(left(data), values(from, next));
}

TEST_F(ReceiveJournal, AFullRingKeepsNoMoreUntilEntriesAreReleased) {
    constexpr std::uint64_t data = 4096;
    receive_journal j(file, data);
    ASSERT_TRUE(j.open());
    int n = 0;
    std::uint64_t mark = 0, last = 0;
    while ((mark = keep(j, n)) != 0) {
        last = mark;
        ++n;
    }
    EXPECT_EQ(j.not_kept(), 1u);
    EXPECT_GT(n, 50);
    EXPECT_EQ(left(data), values(0, n));  // nothing overwritten
    j.handled(10, last);
    j.written(10);
    EXPECT_NE(keep(j, n), 0u);
    EXPECT_EQ(left(data), values(n, n + 1));
    // A message larger than the whole ring is never kept.
    EXPECT_EQ(j.keep("/IoT/M0012/C1", std::string(data, 'x'), 0), 0u);
}

TEST_F(ReceiveJournal, ATornOrDamagedEntryEndsWhatIsTakenBack) {
    // Entries of 32 + 13 + 3 bytes from the end of the 4096-byte header: the third starts at 4192.
    constexpr std::streamoff third = 4096 + 2 * 48;
    struct damage {
        const char* name;
        std::streamoff at;
    };
    for (const auto& d : {damage{"torn payload", third + 47}, damage{"its number", third + 8},
                          damage{"its size", third + 4}}) {
        std::filesystem::remove(file);
        {
            receive_journal j(file);
            ASSERT_TRUE(j.open());
            for (int i = 0; i < 5; ++i) keep(j, 100 + i);
        }
        {
            std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(d.at);
            f.put('\x7f');
        }
        EXPECT_EQ(left(), values(100, 102)) << d.name;
    }
}

TEST_F(ReceiveJournal, AFileThatIsNotAJournalIsMadeAgainEmpty) {
    for (const std::string& content : {std::string("not a journal"), std::string(4096 + 4096, '\0')}) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
        EXPECT_TRUE(left(4096).empty());
        receive_journal j(file, 4096);
        ASSERT_TRUE(j.open());
        keep(j, 7);
        EXPECT_EQ(left(4096), values(7, 8));
    }
    // A journal of another size is another journal: not read as this one.
    EXPECT_TRUE(left(8192).empty());
}

// The cut a next opening of the spool takes: where the rows stop being released, as long as this process wrote the
// folder last, no message that found no room waits, and no stop sent acknowledgements early.
TEST_F(ReceiveJournal, EveryReleaseKeepsWhereTheSpoolsRowsStopBeingReleased) {
    constexpr std::uint64_t data = 4096;
    const std::uint64_t id = receive_journal::identity_digest("0123456789abcdef0123456789abcdef");
    const std::uint64_t other = receive_journal::identity_digest("fedcba9876543210fedcba9876543210");
    const auto cut = [&](std::uint64_t identity = 0) { return receive_journal::cut_from(file, identity ? identity : id); };
    EXPECT_EQ(cut(), 0u);  // no file
    receive_journal j(file, data);
    ASSERT_TRUE(j.open());
    j.begin(5, id);
    EXPECT_EQ(cut(), 5u);  // none of this process's rows released yet
    j.handled(10, keep(j, 0));
    j.handled(20, 0);  // a batch without QoS 0 messages moves the cut too
    j.written(15);
    EXPECT_EQ(cut(), 10u);
    j.written(20);
    EXPECT_EQ(cut(), 20u);
    EXPECT_EQ(cut(other), 0u);  // another process wrote the folder last
    j.identity(other);
    j.handled(25, 0);
    j.written(25);
    EXPECT_EQ(cut(other), 25u);
    j.identity(id);

    // A message that found no room holds every cut back until a release passes the next entry kept.
    int n = 1;
    std::uint64_t mark = 0, last = 0;
    while ((mark = keep(j, n)) != 0) {
        last = mark;
        ++n;
    }
    EXPECT_EQ(cut(), 0u);
    j.handled(30, last);
    j.written(30);
    EXPECT_EQ(cut(), 0u);  // the message itself may be in a later batch
    j.handled(40, keep(j, n));
    j.written(40);
    EXPECT_EQ(cut(), 40u);

    // A kill between a release's slot and its mark: the opening goes by the slot's mark.
    const std::uint64_t before = raw_mark();
    j.handled(50, keep(j, n + 1));
    keep(j, n + 2);
    j.written(50);
    set_raw_mark(before);
    EXPECT_EQ(left(data), values(n + 2, n + 3));

    j.no_cut();  // acknowledgements left before their rows were written
    EXPECT_EQ(cut(), 0u);
    j.handled(60, 0);
    j.written(60);
    EXPECT_EQ(cut(), 0u);
}

// A journal restored or copied sparse gets its blocks back at opening, before anything is stored in it.
TEST_F(ReceiveJournal, ASparseCopyIsAllocatedBeforeItIsWritten) {
    {
        receive_journal j(file);
        ASSERT_TRUE(j.open());
        for (int i = 0; i < 3; ++i) keep(j, i);
    }
    if (!punch_holes(file, 8192)) GTEST_SKIP() << "no holes on this file system";
    ASSERT_FALSE(fully_allocated(file));
    receive_journal j(file);
    ASSERT_TRUE(j.open());
    EXPECT_TRUE(fully_allocated(file));
    EXPECT_EQ(j.take_left().size(), 3u);  // the entries sit in the page before the holes
}

}  // namespace
}  // namespace dadosbrutos::testing
