// The commit gate: a row may be committed only once the batch that made it is released, in the journal too, so that
// a message handed over again after a kill (journal) never finds its rows committed already.
#include "persistence/receipt_keeper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/servers.h"

namespace dadosbrutos::testing {
namespace {

using namespace std::chrono_literals;

class ReceiptKeeper : public ::testing::TestWithParam<bool> {
protected:
    ReceiptKeeper() {
        // The spool's callbacks are not wired: each test plays the writer thread itself.
        spool::options o;
        o.folder = dir.path();
        journal_spool = std::make_unique<spool>(std::move(o));
        first = journal_spool->first_new_seq();
        EXPECT_TRUE(keeper.open(*journal_spool).empty());
        hooks = keeper.durability_hooks([] { return std::nullopt; });
    }
    bool after_sync() const { return GetParam(); }
    // The writer put the records below end down (and, after_sync, synced them).
    void lasts(std::uint64_t end) {
        keeper.written(end);
        keeper.synced(end);
    }
    bool committable(std::uint64_t end) { return keeper.wait_committable(end, std::chrono::steady_clock::now()); }
    // What a next process would hand over again.
    std::vector<std::string> left_in_journal() {
        receive_journal j(dir.path() / "entrada");
        EXPECT_TRUE(j.open());
        std::vector<std::string> payloads;
        for (auto& e : j.take_left()) payloads.push_back(e.payload);
        return payloads;
    }

    temp_dir dir;
    std::unique_ptr<spool> journal_spool;
    receipt_keeper keeper{dir.path(), "sessao", GetParam()};
    std::shared_ptr<platform::mqtt_client::durability> hooks;
    std::uint64_t first = 0;
};

TEST_P(ReceiptKeeper, ABatchIsCommittableOnlyOnceItLastsWhole) {
    const std::uint64_t a = hooks->keep("/IoT/M1/C1", "a", 1);
    keeper.handled(first + 10, {}, a);  // message a made rows first..first+9
    lasts(first + 5);                   // a write group that ends inside the batch
    EXPECT_TRUE(committable(first));
    EXPECT_FALSE(committable(first + 1)) << "a row of a batch written in part";
    EXPECT_EQ(left_in_journal(), std::vector<std::string>{"a"});
    lasts(first + 10);
    EXPECT_TRUE(committable(first + 10));
    EXPECT_TRUE(left_in_journal().empty());
}

TEST_P(ReceiptKeeper, ABatchHandledAfterItsWriteIsCommittableAtOnce) {
    lasts(first + 10);  // the writer took the rows while the main loop was still handling the batch
    const std::uint64_t a = hooks->keep("/IoT/M1/C1", "a", 1);
    keeper.handled(first + 10, {}, a);
    EXPECT_TRUE(keeper.wait_committable(first + 10, std::chrono::steady_clock::now() + 5s));
    EXPECT_TRUE(left_in_journal().empty());
}

TEST_P(ReceiptKeeper, RecordsTheSpoolCouldNotWriteReleaseTheirBatch) {
    const std::uint64_t a = hooks->keep("/IoT/M1/C1", "a", 1);
    keeper.handled(first + 10, {}, a);
    keeper.failed(first, first + 10);  // their rows stay in memory: committing them doubles nothing
    keeper.synced(first + 10);
    EXPECT_TRUE(committable(first + 10));
    EXPECT_TRUE(left_in_journal().empty());
}

TEST_P(ReceiptKeeper, WritesWithoutASyncAreEnoughOnlyWhenAcknowledgedOnceWritten) {
    keeper.handled(first + 10, {}, 0);
    keeper.written(first + 10);
    EXPECT_EQ(committable(first + 10), !after_sync());
    keeper.synced(first + 10);
    EXPECT_TRUE(committable(first + 10));
}

TEST_P(ReceiptKeeper, AWaitEndsAtItsDeadlineAndAWriteWakesIt) {
    keeper.handled(first + 10, {}, 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(keeper.wait_committable(first + 10, started + 50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
    std::thread writer([&] { lasts(first + 10); });
    EXPECT_TRUE(keeper.wait_committable(first + 10, std::chrono::steady_clock::now() + 30s));
    writer.join();
}

// While the writer is away, many batches without entries merge in the journal; one inside a merged range is released
// with the range's last, here as there: releasing it earlier would let its acknowledgement leave while the journal's
// cut still covers its rows, and the next start would cut them.
TEST_P(ReceiptKeeper, BatchesMergedInTheJournalAreReleasedTogether) {
    constexpr std::uint64_t batches = 5000;  // past the journal's merge threshold
    for (std::uint64_t b = 1; b <= batches; ++b) keeper.handled(first + b, {}, 0);
    lasts(first + batches - 10);
    EXPECT_TRUE(committable(first + 4000));
    EXPECT_FALSE(committable(first + batches - 10)) << "inside the merged range";
    lasts(first + batches);
    EXPECT_TRUE(committable(first + batches));
}

INSTANTIATE_TEST_SUITE_P(Acknowledged, ReceiptKeeper, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "OnceSynced" : "OnceWritten"); });

}  // namespace
}  // namespace dadosbrutos::testing
