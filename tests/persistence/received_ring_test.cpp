// The file of QoS 1 messages whose rows reached the spool: what a next process reads back, and what it must never
// claim (a message whose rows could be missing).
#include "persistence/received_ring.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/servers.h"
#include "support/spool_files.h"

namespace dadosbrutos::testing {
namespace {

using platform::delivery_id;

constexpr std::string_view kSession = "TarvoDadosBrutos-PC01";

std::vector<delivery_id> ids(std::uint16_t from, std::uint16_t to) {
    std::vector<delivery_id> v;
    for (std::uint16_t m = from; m < to; ++m) v.push_back({m, 1000u + m});
    return v;
}

class ReceivedRing : public ::testing::Test {
protected:
    temp_dir dir;
    std::filesystem::path file = dir.path() / "recebidas";
};

TEST_F(ReceivedRing, NamesOnlyMessagesWhoseRowsWereWritten) {
    EXPECT_TRUE(received_ring::load(file, kSession).empty());  // no file yet
    {
        received_ring ring(file, kSession);
        ring.handled(10, ids(1, 4));   // rows below 10
        ring.handled(20, ids(4, 6));   // rows 10..19
        ring.handled(30, ids(6, 8));   // rows 20..29
        ring.written(15);               // the first batch only
        EXPECT_EQ(received_ring::load(file, kSession), ids(1, 4));
        ring.failed(18, 22);            // the second and third batches lost rows
        ring.written(40);
        EXPECT_EQ(received_ring::load(file, kSession), ids(1, 4));
        ring.handled(35, ids(8, 9));    // rows 30..34: after the failure, whole
        ring.handled(38, ids(9, 10));
        ring.written(40);
        auto expected = ids(1, 4);
        for (const auto& id : ids(8, 10)) expected.push_back(id);
        EXPECT_EQ(received_ring::load(file, kSession), expected);
        ring.failed(40, 45);            // before the next batch was handled: its rows 38..49 include them
        ring.handled(50, ids(10, 11));
        ring.written(60);
        EXPECT_EQ(received_ring::load(file, kSession), expected);
    }
    // A ring of an earlier process goes on where it ended.
    received_ring next(file, kSession);
    next.handled(5, ids(10, 11));
    next.written(5);
    EXPECT_EQ(received_ring::load(file, kSession).back(), (delivery_id{10, 1010}));
    // Another client id is another session: its identifiers are not these.
    EXPECT_TRUE(received_ring::load(file, "TarvoDadosBrutos-PC02").empty());
    received_ring other(file, "TarvoDadosBrutos-PC02");
    other.handled(6, ids(20, 21));
    other.written(6);
    EXPECT_EQ(received_ring::load(file, "TarvoDadosBrutos-PC02"), ids(20, 21));
}

TEST_F(ReceivedRing, KeepsTheLastOnesInOrderAndLeavesDamageOut) {
    received_ring ring(file, kSession);
    std::uint64_t point = 0;
    for (std::uint16_t m = 0; m < 3000; m += 100) {
        ring.handled(++point, ids(m, std::uint16_t(m + 100)));
        ring.written(point);
    }
    auto back = received_ring::load(file, kSession);
    ASSERT_EQ(back.size(), received_ring::capacity);
    EXPECT_EQ(back, ids(3000 - received_ring::capacity, 3000));

    // A damaged slot is left out; the rest stay.
    {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(24 + 5 * 24);
        f.put('\x7f');
    }
    back = received_ring::load(file, kSession);
    EXPECT_EQ(back.size(), received_ring::capacity - 1);

    // Not a ring (cut short, or another file): nothing is read, and a writer starts it again.
    std::filesystem::resize_file(file, 100);
    EXPECT_TRUE(received_ring::load(file, kSession).empty());
    received_ring again(file, kSession);
    again.handled(1, ids(7, 8));
    again.written(1);
    EXPECT_EQ(received_ring::load(file, kSession), ids(7, 8));
}

// A next process trusts an entry only when the spool's files hold its rows (a cut or a power loss may have taken
// them: the message must be taken again), and the first one it does not trust ends the file's entries for good.
TEST_F(ReceivedRing, EntriesWhoseRowsTheFilesLackAreForgotten) {
    {
        received_ring ring(file, kSession);
        ring.handled(10, ids(1, 3));
        ring.handled(20, ids(3, 5));
        ring.handled(30, ids(5, 7));
        ring.written(30);
    }
    EXPECT_EQ(received_ring::load(file, kSession, 20), ids(1, 5));
    EXPECT_EQ(received_ring::load(file, kSession), ids(1, 5));
    received_ring next(file, kSession);
    next.handled(40, ids(7, 8));
    next.written(40);
    auto expected = ids(1, 5);
    expected.push_back({7, 1007});
    EXPECT_EQ(received_ring::load(file, kSession, 40), expected);
}

// A ring restored or copied sparse gets its blocks before anything is stored in it.
TEST_F(ReceivedRing, ASparseCopyIsAllocatedBeforeItIsWritten) {
    {
        received_ring ring(file, kSession);
        ring.handled(1, ids(1, 2));
        ring.written(1);
    }
    if (!punch_holes(file, 4096)) GTEST_SKIP() << "no holes on this file system";
    ASSERT_FALSE(fully_allocated(file));
    received_ring ring(file, kSession);
    ring.handled(1, ids(2, 3));
    ring.written(1);
    EXPECT_TRUE(fully_allocated(file));
    EXPECT_EQ(received_ring::load(file, kSession), ids(1, 3));
}

}  // namespace
}  // namespace dadosbrutos::testing
