#include "persistence/spool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/uRegisterLog.h"
#include "support/helpers.h"
#include "support/recorders.h"
#include "support/servers.h"
#include "support/spool_files.h"

namespace {

namespace fs = std::filesystem;
using dadosbrutos::spool;
using dadosbrutos::testing::file_size_limit;
using dadosbrutos::testing::make_unwritable;
using dadosbrutos::testing::mark_bytes;
using dadosbrutos::testing::read_file;
using dadosbrutos::testing::recording_log;
using dadosbrutos::testing::restore_writable;
using dadosbrutos::testing::segment_name;
using dadosbrutos::testing::temp_dir;
using dadosbrutos::testing::unprivileged_files;

// The file layout the tests damage on purpose: an 8-byte magic, then records of a 25-byte header and the payload.
constexpr std::size_t kFileHeader = 8;
constexpr std::size_t kHeader = 25;
// Payloads of the tests are 12 bytes: ten records fill a segment exactly.
constexpr std::size_t kRecord = kHeader + 12;
constexpr std::size_t kPerSegment = 10;
constexpr std::int64_t kStamp0 = 1'700'000'000'000'000;
constexpr std::uint64_t kReserved = 1 << 23;  // numbers a spool reserves ahead of its appends

using rec = dadosbrutos::testing::spool_rec;

std::string payload_of(std::uint64_t i) {
    char b[16];
    std::snprintf(b, sizeof b, "v%011llu", static_cast<unsigned long long>(i));
    return b;
}

spool::options options_for(const fs::path& folder) {
    spool::options o;
    o.folder = folder;
    o.segment_bytes = kFileHeader + kPerSegment * kRecord;
    return o;
}

// Appends n records of the tests' shape; record i (from `from` on) has kind i % 5 and stamps a second apart.
std::vector<rec> append_n(spool& s, std::size_t n, std::uint64_t from = 0) {
    std::vector<rec> out;
    for (std::uint64_t i = from; i < from + n; ++i) {
        rec r{0, kStamp0 + static_cast<std::int64_t>(i) * 1'000'000, static_cast<std::uint8_t>(i % 5), payload_of(i)};
        r.seq = s.append(r.kind, r.stamp_us, r.payload);
        out.push_back(r);
    }
    return out;
}

std::vector<rec> read_all(spool& s, std::uint64_t from) {
    std::vector<rec> out;
    auto reader = s.read_from(from);
    for (auto batch = reader.next(); !batch.empty(); batch = reader.next())
        for (const auto& r : batch) out.push_back({r.seq, r.stamp_us, r.kind, std::string(r.payload)});
    return out;
}

std::vector<rec> slice(const std::vector<rec>& v, std::size_t from, std::size_t to) {
    return {v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to)};
}

std::vector<std::string> segment_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".seg") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void write_bytes(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// "last record cut short" -> "LastRecordCutShort", for test names.
std::string test_name(std::string_view text) {
    std::string out;
    bool upper = true;
    for (const char ch : text) {
        if (std::isalnum(static_cast<unsigned char>(ch)) == 0) {
            upper = true;
            continue;
        }
        out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
        upper = false;
    }
    return out;
}

template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return test_name(info.param.name);
}

class log_capture {
public:
    log_capture() : log_(recording_log::install()) {}
    ~log_capture() { recording_log::uninstall(); }
    std::vector<std::string> lines() const { return log_->lines(); }
    std::vector<dadosbrutos::testing::recording_log::line> danger_lines() const {
        std::vector<dadosbrutos::testing::recording_log::line> out;
        for (auto& l : log_->records())
            if (l.color == dadosbrutos::clDanger) out.push_back(l);
        return out;
    }
    bool has(std::string_view text) const { return !log_->containing(text).empty(); }

private:
    std::shared_ptr<recording_log> log_;
};

TEST(spool, ReplaysUnreleasedRecordsInOrderAfterReopen) {
    temp_dir dir;
    std::vector<rec> written;
    {
        spool s(options_for(dir.path()));
        EXPECT_EQ(s.first_new_seq(), 1u);
        written = append_n(s, 25);
        // Payloads of any bytes and sizes, a record larger than a segment among them.
        for (const std::string& p : {std::string(), std::string("a\0b\r\n", 5), std::string(1000, 'x')}) {
            rec r{0, -5, 255, p};
            r.seq = s.append(r.kind, r.stamp_us, r.payload);
            written.push_back(r);
        }
        for (std::size_t i = 0; i < written.size(); ++i) EXPECT_EQ(written[i].seq, i + 1);
        const std::uint64_t done[] = {1, 2, 3};
        s.release(done);  // committed before the stop: not offered again
    }
    spool s(options_for(dir.path()));
    EXPECT_EQ(s.oldest_unreleased(), 4u);
    EXPECT_EQ(s.first_new_seq(), 1 + kReserved);
    EXPECT_EQ(read_all(s, s.oldest_unreleased()), slice(written, 3, written.size()));
    EXPECT_EQ(s.read_gauges().unreleased_records, written.size() - 3);

    // New records follow the replayed ones in the same stream, read back before they reach the disk.
    const auto more = append_n(s, 3, 100);
    EXPECT_EQ(more.front().seq, 1 + kReserved);
    auto expected = slice(written, 3, written.size());
    expected.insert(expected.end(), more.begin(), more.end());
    EXPECT_EQ(read_all(s, 4), expected);
    // From a point inside a segment.
    EXPECT_EQ(read_all(s, 17), slice(expected, 13, expected.size()));
}

// Records whose messages come again are cut at opening, across segments, when the folder's last writer asks for
// it: never offered, gone from the files for the next opening too, and their numbers never handed out again.
TEST(spool, ACutAtOpeningTakesTheRecordsFromItsNumberOn) {
    temp_dir dir;
    std::vector<rec> written;
    std::string writer;
    {
        spool s(options_for(dir.path()));
        written = append_n(s, 25);  // three segments: 1-10, 11-20, 21-25
        writer = s.id();
    }
    std::string asked;
    auto o = options_for(dir.path());
    o.cut_from = [&](std::string_view folder_identity) {
        asked = folder_identity;
        return std::uint64_t(14);
    };
    {
        log_capture log;
        spool s(o);
        EXPECT_EQ(asked, writer);
        EXPECT_EQ(read_all(s, s.oldest_unreleased()), slice(written, 0, 13));
        EXPECT_EQ(s.recovered_end(), 14u);
        EXPECT_EQ(s.read_gauges().unreleased_records, 13u);
        EXPECT_EQ(s.first_new_seq(), 1 + kReserved);
        EXPECT_TRUE(log.has("12 registros a partir do número 14 cortados"));
        EXPECT_EQ(segment_names(dir.path()), (std::vector<std::string>{segment_name(1), segment_name(11),
                                                                        segment_name(1 + kReserved)}));
    }
    spool again(options_for(dir.path()));
    EXPECT_EQ(read_all(again, again.oldest_unreleased()), slice(written, 0, 13));
    EXPECT_EQ(again.recovered_end(), 14u);
}

// A number handed out may be in the database before its record is on disk; after any stop the next process
// starts past everything the last one could have handed out (its reservation), even with nothing left.
TEST(spool, SequenceNumbersAreNeverHandedOutTwice) {
    temp_dir dir;
    {
        spool s(options_for(dir.path()));
        const auto recs = append_n(s, 15);
        for (const auto& r : recs) s.release(r.seq);
    }
    const std::uint64_t second = 1 + kReserved;
    {
        spool s(options_for(dir.path()));
        EXPECT_EQ(s.first_new_seq(), second);
        EXPECT_EQ(s.oldest_unreleased(), second);
        EXPECT_TRUE(read_all(s, 1).empty());
        // Only the segment this process writes to is left.
        EXPECT_EQ(segment_names(dir.path()), std::vector<std::string>{segment_name(second)});
        EXPECT_EQ(append_n(s, 1).front().seq, second);
    }
    spool s(options_for(dir.path()));
    EXPECT_EQ(s.first_new_seq(), second + kReserved);
    EXPECT_EQ(read_all(s, 1).size(), 1u);
}

// Each process hands its numbers out under an identity of its own; records keep the one they were written under
// (positions written elsewhere refer to it), in a copy of the folder too. A payload given in pieces reads back whole.
TEST(spool, RecordsKeepTheirWritersIdentityAndJoinPayloadPieces) {
    temp_dir dir;
    std::string id;
    std::uint64_t seq = 0;
    {
        spool s(options_for(dir.path()));
        id = s.id();
        EXPECT_EQ(id.size(), 32u);
        const std::string_view parts[] = {"ab", "", "cde"};
        seq = s.append(3, kStamp0, parts);
        EXPECT_EQ(s.next_seq(), seq + 1);
    }
    temp_dir copy;
    fs::copy(dir.path(), copy.path(), fs::copy_options::recursive);
    std::set<std::string> ids{id};
    for (const auto& folder : {dir.path(), copy.path()}) {
        spool s(options_for(folder));
        EXPECT_TRUE(ids.insert(s.id()).second);
        EXPECT_EQ(s.identity_of(seq).id, id);
        EXPECT_EQ(read_all(s, 1), (std::vector<rec>{{seq, kStamp0, 3, "abcde"}}));
        EXPECT_NE(s.identity_of(append_n(s, 1).front().seq).id, id);
    }
    temp_dir other;
    EXPECT_FALSE(ids.contains(spool(options_for(other.path())).id()));
}

// The spool reports its own figures from its writer, about once a second, and once more as it ends.
TEST(spool, ReportsItsFiguresWhileItRunsAndAtItsEnd) {
    temp_dir dir;
    std::mutex m;
    std::vector<spool::gauges> seen;
    auto o = options_for(dir.path());
    o.on_gauges = [&](const spool::gauges& g) {
        std::lock_guard lock(m);
        seen.push_back(g);
    };
    const auto last_records = [&] {
        std::lock_guard lock(m);
        return seen.empty() ? ~std::uint64_t{0} : seen.back().unreleased_records;
    };
    {
        spool s(o);
        const auto written = append_n(s, 5);
        s.flush();
        EXPECT_TRUE(dadosbrutos::testing::wait_for([&] { return last_records() == 5; }, std::chrono::seconds(5)));
        s.release(written.front().seq);
    }
    EXPECT_EQ(last_records(), 4u);
}

TEST(spool, ReleaseDeletesASegmentOnlyOnceAllItsRecordsAreReleased) {
    temp_dir dir;
    spool s(options_for(dir.path()));
    append_n(s, 25);
    s.flush();
    ASSERT_EQ(segment_names(dir.path()),
              (std::vector<std::string>{segment_name(1), segment_name(11), segment_name(21)}));
    const auto g0 = s.read_gauges();
    EXPECT_EQ(g0.unreleased_records, 25u);
    EXPECT_EQ(g0.disk_bytes, 3 * kFileHeader + 25 * kRecord);
    EXPECT_EQ(g0.oldest_unreleased_stamp_us, kStamp0);

    // Kinds commit in different orders: the first segment's records come back out of order, twice for some.
    const std::uint64_t some[] = {9, 2, 4, 6, 8, 10, 1, 3, 5, 9, 2};
    s.release(some);
    EXPECT_TRUE(fs::exists(dir.path() / segment_name(1))) << "seq 7 still waits";
    EXPECT_EQ(s.oldest_unreleased(), 7u);
    EXPECT_EQ(s.read_gauges().oldest_unreleased_stamp_us, kStamp0 + 6'000'000);
    EXPECT_EQ(s.read_gauges().unreleased_records, 16u);
    s.release(7);
    EXPECT_FALSE(fs::exists(dir.path() / segment_name(1)));
    EXPECT_EQ(s.oldest_unreleased(), 11u);
    EXPECT_EQ(s.read_gauges().disk_bytes, 2 * kFileHeader + 15 * kRecord);

    // The segment being written stays however much of it is released.
    for (std::uint64_t seq = 21; seq <= 25; ++seq) s.release(seq);
    EXPECT_TRUE(fs::exists(dir.path() / segment_name(21)));
    // Records gone already, or never handed out, are ignored.
    const std::uint64_t stale[] = {1, 7, 0, 26, 1'000'000};
    s.release(stale);
    EXPECT_EQ(s.read_gauges().unreleased_records, 10u);
    for (std::uint64_t seq = 11; seq <= 20; ++seq) s.release(seq);
    EXPECT_EQ(segment_names(dir.path()), std::vector<std::string>{segment_name(21)});
    EXPECT_EQ(s.read_gauges().unreleased_records, 0u);
    EXPECT_EQ(s.read_gauges().oldest_unreleased_stamp_us, 0);
    EXPECT_EQ(s.oldest_unreleased(), 26u);

    // Released before the writer got to them: the segment they end up in goes as soon as it is closed.
    // 26 .. 30 complete the segment of 21, which closes when 31 comes.
    const auto later = append_n(s, 12, 25);
    for (const auto& r : later) s.release(r.seq);
    s.flush();
    EXPECT_EQ(segment_names(dir.path()), std::vector<std::string>{segment_name(31)});
    EXPECT_EQ(s.read_gauges().unreleased_records, 0u);
}

// Damage at the end of the last segment, as a crash during a write leaves it: the tail is cut.
struct TornCase {
    std::string_view name;
    std::function<void(std::string& bytes)> damage;
    std::size_t records_kept;  // of the last segment's five
};
void PrintTo(const TornCase& c, std::ostream* os) { *os << c.name; }

class SpoolTornTail : public ::testing::TestWithParam<TornCase> {};

TEST_P(SpoolTornTail, IsCutAndEarlierRecordsReplay) {
    const TornCase& c = GetParam();
    temp_dir dir;
    std::vector<rec> written;
    {
        spool s(options_for(dir.path()));
        written = append_n(s, 15);
    }
    const fs::path last = dir.path() / segment_name(11);
    std::string bytes = read_file(last);
    ASSERT_EQ(bytes.size(), kFileHeader + 5 * kRecord);
    c.damage(bytes);
    write_bytes(last, bytes);

    log_capture log;
    {
        spool s(options_for(dir.path()));
        EXPECT_EQ(read_all(s, 1), slice(written, 0, 10 + c.records_kept)) << c.name;
        EXPECT_EQ(fs::file_size(last), kFileHeader + c.records_kept * kRecord) << c.name;
        EXPECT_FALSE(fs::exists(dir.path() / "corrompidos")) << c.name;
        EXPECT_TRUE(log.has("final incompleto de " + segment_name(11))) << c.name;
        EXPECT_TRUE(log.danger_lines().empty()) << c.name;
        EXPECT_GE(append_n(s, 1).front().seq, 16u) << c.name;
    }
    // The cut file is whole now.
    log_capture again;
    spool s(options_for(dir.path()));
    EXPECT_EQ(read_all(s, 1).size(), 10 + c.records_kept + 1) << c.name;
    EXPECT_FALSE(again.has("final incompleto")) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpoolTornTail,
    ::testing::Values(
        TornCase{"garbage after the last record", [](std::string& b) { b += "\x13\x37 lixo de uma escrita"; }, 5},
        TornCase{"last record cut short", [](std::string& b) { b.resize(b.size() - 3); }, 4},
        TornCase{"only part of a header", [](std::string& b) { b.resize(b.size() - kRecord + 9); }, 4},
        TornCase{"last record's payload flipped", [](std::string& b) { b[b.size() - 2] ^= 0x40; }, 4},
        TornCase{"zeros where the last two records were",
                 [](std::string& b) { std::fill(b.end() - 2 * kRecord, b.end(), '\0'); }, 3}),
    case_name<TornCase>);

// Damage anywhere else: the records before it stay, the file goes to corrompidos/ as it was.
struct DamageCase {
    std::string_view name;
    std::uint64_t segment;     // first seq of the damaged segment
    std::size_t byte;          // offset in that file
    std::size_t records_kept;  // of that segment
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class SpoolDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(SpoolDamage, KeepsEarlierRecordsAndMovesTheFileAside) {
    const DamageCase& c = GetParam();
    temp_dir dir;
    std::vector<rec> written;
    {
        spool s(options_for(dir.path()));
        written = append_n(s, 25);
    }
    const fs::path file = dir.path() / segment_name(c.segment);
    std::string bytes = read_file(file);
    bytes[c.byte] ^= 0x01;
    write_bytes(file, bytes);

    log_capture log;
    spool s(options_for(dir.path()));
    std::vector<rec> expected;
    for (const auto& r : written)
        if (r.seq < c.segment || r.seq >= c.segment + kPerSegment || r.seq < c.segment + c.records_kept)
            expected.push_back(r);
    EXPECT_EQ(read_all(s, 1), expected) << c.name;
    EXPECT_EQ(read_file(dir.path() / "corrompidos" / segment_name(c.segment)), bytes) << c.name;
    const auto danger = log.danger_lines();
    ASSERT_EQ(danger.size(), 1u) << c.name;
    EXPECT_NE(danger[0].text.find(segment_name(c.segment)), std::string::npos) << danger[0].text;
    EXPECT_NE(danger[0].text.find(std::to_string(c.records_kept) + " registros anteriores mantidos"),
              std::string::npos)
        << danger[0].text;
    EXPECT_NE(danger[0].text.find("corrompidos/"), std::string::npos) << danger[0].text;
    // Numbers of the lost records are not handed out again.
    EXPECT_GT(append_n(s, 1).front().seq, 25u) << c.name;
    // The kept records are released like any others: the file goes once they are.
    for (const auto& r : expected) s.release(r.seq);
    EXPECT_FALSE(fs::exists(file)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpoolDamage,
    ::testing::Values(DamageCase{"payload of a middle record", 11, kFileHeader + 4 * kRecord + kHeader + 3, 4},
                      DamageCase{"length of a middle record", 1, kFileHeader + 6 * kRecord + 5, 6},
                      DamageCase{"sequence number of the first record", 1, kFileHeader + 9, 0},
                      DamageCase{"magic of the file", 11, 2, 0},
                      DamageCase{"middle of the last segment", 21, kFileHeader + 1 * kRecord + kHeader, 1}),
    case_name<DamageCase>);

// Numbers near the top of the range are never a spool's own: a file name or a mark that carries one is not read
// as a sequence number (one such empty segment made the opening grow its release bits without end; such a mark
// deleted every segment as released).
struct ForeignNumberCase {
    std::string_view name;
    std::string_view file;
    std::uint64_t value;  // for a mark file: the number it holds, with a valid checksum
};
void PrintTo(const ForeignNumberCase& c, std::ostream* os) { *os << c.name; }

class SpoolForeignNumber : public ::testing::TestWithParam<ForeignNumberCase> {};

TEST_P(SpoolForeignNumber, IsIgnoredAndRecordsStay) {
    const ForeignNumberCase& c = GetParam();
    temp_dir dir;
    std::vector<rec> written;
    {
        spool s(options_for(dir.path()));
        written = append_n(s, 15);
    }
    write_bytes(dir.path() / c.file, c.file.ends_with(".seg") ? std::string() : mark_bytes(c.value));

    spool s(options_for(dir.path()));
    EXPECT_EQ(read_all(s, 1), written) << c.name;
    EXPECT_LT(s.first_new_seq(), 4 * kReserved) << c.name;
    const auto more = append_n(s, 1);
    EXPECT_EQ(more.front().seq, s.first_new_seq()) << c.name;
    EXPECT_EQ(read_all(s, s.first_new_seq()), more) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpoolForeignNumber,
    ::testing::Values(ForeignNumberCase{"empty segment named with the largest number", "18446744073709551615.seg", 0},
                      ForeignNumberCase{"empty segment named with two to the 62nd", "04611686018427387904.seg", 0},
                      ForeignNumberCase{"release mark near the top", "liberados", ~std::uint64_t{0} - 8},
                      ForeignNumberCase{"reservation at the top", "reservado", ~std::uint64_t{0}}),
    case_name<ForeignNumberCase>);

TEST(spool, BoundDropsTheOldestSegmentsAndCountsTheirUnreleasedRecords) {
    temp_dir dir;
    auto o = options_for(dir.path());
    const std::uint64_t segment = o.segment_bytes;
    o.max_bytes = 4 * segment;
    log_capture log;
    spool s(o);
    append_n(s, 40);
    s.flush();
    EXPECT_EQ(s.read_gauges().dropped_records, 0u);
    // Half of the first segment was committed: only the other half is lost.
    const std::uint64_t done[] = {1, 3, 5, 7, 9};
    s.release(done);

    append_n(s, 25, 40);
    s.flush();
    const auto g = s.read_gauges();
    EXPECT_LE(g.disk_bytes, o.max_bytes);
    // Segments 1, 11 and 21 went; 31 .. 65 are left.
    EXPECT_EQ(segment_names(dir.path()),
              (std::vector<std::string>{segment_name(31), segment_name(41), segment_name(51), segment_name(61)}));
    EXPECT_EQ(g.dropped_records, 5u + 10 + 10);
    EXPECT_EQ(g.unreleased_records, 35u);
    EXPECT_EQ(s.oldest_unreleased(), 31u);
    const auto left = read_all(s, 1);
    ASSERT_EQ(left.size(), 35u);
    EXPECT_EQ(left.front().seq, 31u);
    EXPECT_EQ(left.back().seq, 65u);
    EXPECT_EQ(s.read_gauges().failed_records, 0u);
    // Each drop is logged with its count, which adds up to the gauge.
    std::uint64_t logged = 0;
    for (const auto& l : log.danger_lines())
        if (const auto at = l.text.find(" MB): "); at != std::string::npos && l.text.find("Spool cheio") != std::string::npos)
            logged += std::stoull(l.text.substr(at + 6));
    EXPECT_EQ(logged, 25u);
}

// The disk refuses: collection goes on, the spool says so, and it comes back when the disk does.
struct FaultCase {
    std::string_view name;
    std::function<void(const fs::path& folder)> before_open;  // may break the folder before the spool opens
    std::function<void(const fs::path& folder)> break_disk;
    std::function<void(const fs::path& folder)> repair;
    std::string_view reason;  // in the logged line
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SpoolDiskFailure : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SpoolDiskFailure, IsReportedCollectionGoesOnAndItRecovers) {
    const FaultCase& c = GetParam();
    const file_size_limit::guard restore_limit;
    temp_dir dir;
    const fs::path folder = dir.path() / "spool";
    log_capture log;
    c.before_open(folder);
    auto o = options_for(folder);
    o.sync_interval = std::chrono::milliseconds(0);
    o.retry_for = std::chrono::milliseconds(0);  // refused records fail at once
    std::optional<spool> s(std::in_place, o);

    std::vector<rec> all = append_n(*s, 3);
    s->flush();
    c.break_disk(folder);
    const auto during = append_n(*s, 40, 3);  // goes on without waiting or throwing
    all.insert(all.end(), during.begin(), during.end());
    s->flush();
    EXPECT_FALSE(s->durable()) << c.name;
    const auto failed = s->read_gauges().failed_records;
    EXPECT_GT(failed, 0u) << c.name;
    ASSERT_TRUE(log.has("Spool: falha ao")) << c.name;
    EXPECT_TRUE(log.has(c.reason)) << c.name << ": " << testing::PrintToString(log.lines());

    c.repair(folder);
    const auto after = append_n(*s, 12, 43);
    all.insert(all.end(), after.begin(), after.end());
    s->flush();
    EXPECT_TRUE(s->durable()) << c.name;
    EXPECT_TRUE(log.has("Spool: gravação em disco retomada")) << c.name;
    EXPECT_EQ(s->read_gauges().failed_records, failed) << c.name;

    // Every record is either on disk, whole and in order, or counted as failed; none after the repair is missing.
    const auto back = read_all(*s, 1);
    EXPECT_EQ(back.size() + failed, all.size()) << c.name;
    std::size_t at = 0;
    for (const auto& r : back) {
        while (at < all.size() && all[at].seq < r.seq) ++at;
        ASSERT_LT(at, all.size()) << c.name;
        EXPECT_EQ(r, all[at]) << c.name;
    }
    EXPECT_EQ(slice(back, back.size() - after.size(), back.size()), after) << c.name;

    // What the failures left on disk reads back whole after a restart.
    const auto danger_before = log.danger_lines().size();
    s.reset();
    s.emplace(o);
    EXPECT_EQ(read_all(*s, 1), back) << c.name;
    EXPECT_EQ(log.danger_lines().size(), danger_before) << c.name;
    EXPECT_FALSE(log.has("final incompleto")) << c.name;
}

const auto nothing = [](const fs::path&) {};

INSTANTIATE_TEST_SUITE_P(
    Table, SpoolDiskFailure,
    ::testing::Values(
        // A limit just past what is written: the next write gets in part of the way, then every one fails.
        FaultCase{"file size limit", nothing,
                  [](const fs::path&) { file_size_limit::set(kFileHeader + 3 * kRecord + 20); },
                  [](const fs::path&) { file_size_limit::restore(); }, "File too large"},
        // The folder cannot be made at all (a file has its name): nothing is written until it can.
        FaultCase{"folder is a file",
                  [](const fs::path& f) { write_bytes(f, "not a folder"); }, nothing,
                  [](const fs::path& f) { fs::remove(f); }, "criar a pasta"}),
    case_name<FaultCase>);

// A refused write holds its records back, neither written nor failed (what waits for them, an acknowledgement,
// waits too), and writes them in order once the disk takes them again: nothing is lost to a passing fault.
TEST(spool, RecordsTheDiskRefusesAreHeldAndWrittenOnceItTakesThemAgain) {
    const file_size_limit::guard restore_limit;
    temp_dir dir;
    log_capture log;
    auto o = options_for(dir.path() / "spool");
    o.sync_interval = std::chrono::milliseconds(0);
    o.retry_for = std::chrono::minutes(10);
    std::optional<spool> s(std::in_place, o);
    std::vector<rec> all = append_n(*s, 3);
    s->flush();

    file_size_limit::set(kFileHeader);  // a new segment gets its magic, no record
    const auto during = append_n(*s, 25, 3);
    all.insert(all.end(), during.begin(), during.end());
    const std::uint64_t end = during.back().seq + 1;
    EXPECT_FALSE(s->write_through(end, false, std::chrono::steady_clock::now() + std::chrono::milliseconds(300)));
    EXPECT_TRUE(log.has("Spool: falha ao gravar"));
    EXPECT_FALSE(s->durable());
    EXPECT_EQ(s->read_gauges().failed_records, 0u);

    file_size_limit::restore();
    ASSERT_TRUE(s->write_through(end, true, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    EXPECT_TRUE(s->durable());
    EXPECT_EQ(s->read_gauges().failed_records, 0u);
    EXPECT_EQ(read_all(*s, 1), all);
    s.reset();
    s.emplace(o);
    EXPECT_EQ(read_all(*s, 1), all);
}

// Past the retry window the held records fail (counted, said), and the spool comes back with the disk.
TEST(spool, HeldRecordsFailOnceTheRetryWindowRunsOut) {
    const file_size_limit::guard restore_limit;
    temp_dir dir;
    log_capture log;
    auto o = options_for(dir.path() / "spool");
    o.sync_interval = std::chrono::milliseconds(0);
    o.retry_for = std::chrono::milliseconds(200);
    std::optional<spool> s(std::in_place, o);
    std::vector<rec> kept = append_n(*s, 3);
    s->flush();

    file_size_limit::set(kFileHeader);
    append_n(*s, 10, 3);
    s->flush();  // returns once they failed
    EXPECT_EQ(s->read_gauges().failed_records, 10u);
    EXPECT_TRUE(log.has("registros ficam só em memória"));

    file_size_limit::restore();
    const auto after = append_n(*s, 4, 13);
    kept.insert(kept.end(), after.begin(), after.end());
    s->flush();
    EXPECT_TRUE(s->durable());
    EXPECT_EQ(s->read_gauges().failed_records, 10u);
    EXPECT_EQ(read_all(*s, 1), kept);
}

// The writer falls behind (a stalled disk): past the buffer bound records are turned away at once.
TEST(spool, AFullBufferTurnsRecordsAwayWithoutWaiting) {
    temp_dir dir;
    log_capture log;
    auto o = options_for(dir.path());
    o.max_buffer_bytes = 3 * kRecord;
    o.write_interval = std::chrono::hours(1);  // the writer stays behind until asked
    std::optional<spool> s(std::in_place, o);
    const auto recs = append_n(*s, 10);
    s->flush();
    EXPECT_FALSE(s->durable());
    EXPECT_EQ(s->read_gauges().failed_records, 7u);
    EXPECT_TRUE(log.has("Spool: o disco não acompanha a coleta"));
    EXPECT_EQ(read_all(*s, 1), slice(recs, 0, 3));

    const auto more = append_n(*s, 2, 10);
    s->flush();
    EXPECT_TRUE(s->durable());
    auto expected = slice(recs, 0, 3);
    expected.insert(expected.end(), more.begin(), more.end());
    EXPECT_EQ(read_all(*s, 1), expected);
    // The gap is no damage to the files.
    s.reset();
    s.emplace(o);
    EXPECT_EQ(read_all(*s, 1), expected);
    EXPECT_EQ(log.danger_lines().size(), 1u);
}

TEST(spool, ReaderFollowsAppendsWhileCommittedRecordsAreReleased) {
    temp_dir dir;
    auto o = options_for(dir.path());
    o.segment_bytes = kFileHeader + 100 * kRecord;
    o.write_interval = std::chrono::milliseconds(1);
    spool s(o);
    constexpr std::uint64_t total = 20'000;
    constexpr std::uint64_t start = 505;  // inside a segment
    std::atomic<std::uint64_t> read_up_to{start};

    std::thread appender([&] {
        for (std::uint64_t i = 0; i < total; ++i)
            s.append(static_cast<std::uint8_t>(i % 5), static_cast<std::int64_t>(i), payload_of(i));
    });
    // Commits trail the reader: whole segments go while it reads on.
    std::thread releaser([&] {
        std::uint64_t next = start;
        for (;;) {
            const std::uint64_t upto = read_up_to.load();
            for (; next < upto; ++next) s.release(next);
            if (upto > total) return;
            read_up_to.wait(upto);
        }
    });

    auto reader = s.read_from(start);
    std::uint64_t expected = start;
    bool in_order = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (expected <= total && in_order && std::chrono::steady_clock::now() < deadline) {
        const auto batch = reader.next(4096);
        for (const auto& r : batch) {
            in_order = in_order && r.seq == expected && r.payload == payload_of(r.seq - 1);
            ++expected;
        }
        read_up_to = expected;
        read_up_to.notify_one();
    }
    read_up_to = total + 1;
    read_up_to.notify_one();
    appender.join();
    releaser.join();
    for (std::uint64_t seq = 1; seq < start; ++seq) s.release(seq);
    EXPECT_EQ(expected, total + 1) << (in_order ? "stopped early" : "out of order");
    EXPECT_EQ(reader.position(), total + 1);
    s.flush();
    // All were released: only the segment being written is left.
    EXPECT_EQ(segment_names(dir.path()).size(), 1u);
}

TEST(spool, ASecondSpoolOnTheSameFolderStaysOffItsFiles) {
    temp_dir dir;
    spool first(options_for(dir.path()));
    const auto recs = append_n(first, 5);
    log_capture log;
    {
        spool second(options_for(dir.path()));
        EXPECT_FALSE(second.durable());
        append_n(second, 3);
        second.flush();
        EXPECT_EQ(second.read_gauges().failed_records, 3u);
        EXPECT_TRUE(log.has("em uso por outro processo"));
    }
    first.flush();
    EXPECT_EQ(read_all(first, 1), recs);
    EXPECT_EQ(segment_names(dir.path()), std::vector<std::string>{segment_name(1)});
}

// ---- numbering and identities ----

// A record appended with the spool saying whether it took it for the files.
struct taken {
    std::uint64_t seq;
    bool buffered;
};

std::vector<taken> append_taken(spool& s, std::size_t n) {
    std::vector<taken> out;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string payload = payload_of(i);
        const std::string_view parts[] = {payload};
        bool buffered = false;
        const std::uint64_t seq = s.append(1, kStamp0, parts, buffered);
        out.push_back({seq, buffered});
    }
    return out;
}

// A process that appends n records to `folder` and stops: its identity and the records it left.
struct left_behind {
    std::string id;
    std::vector<rec> records;
};
left_behind run_once(const fs::path& folder, std::size_t n) {
    spool s(options_for(folder));
    return {s.id(), append_n(s, n)};
}

// Older versions went on under one identity across processes and marked the numbers not checked against the
// database yet. Such a mark below the folder's end stays in the folder until the identity is confirmed: a copy of
// the folder put back later, or a clone, is checked from there on. Folders of this version need no mark.
TEST(spool, AnOlderVersionsUncheckedMarkStaysInTheFolderUntilTheIdentityIsConfirmed) {
    temp_dir dir;
    auto [id, left] = run_once(dir.path(), 3);
    EXPECT_EQ(spool(options_for(dir.path())).unchecked_from(), 0u);
    const std::uint64_t first_unchecked = left[1].seq;
    write_bytes(dir.path() / "spool.id", id + " 0 " + std::to_string(first_unchecked) + "\n");  // as they left it
    for (int run = 0; run < 2; ++run) {  // never reached the database
        spool s(options_for(dir.path()));
        EXPECT_NE(s.id(), id);
        EXPECT_EQ(s.identity_of(left.back().seq).id, id);
        EXPECT_EQ(s.unchecked_from(), first_unchecked) << run;
    }
    {
        spool s(options_for(dir.path()));
        s.confirm_identity();
        EXPECT_EQ(s.unchecked_from(), 0u);
    }
    spool s(options_for(dir.path()));
    EXPECT_EQ(s.identity_of(left.back().seq).id, id);
    EXPECT_EQ(s.unchecked_from(), 0u);
}

// The database knows a later history of the folder: the unchecked numbers take a new identity, in the folder too;
// the records below keep theirs.
TEST(spool, ANewIdentityCoversTheUncheckedNumbersOnly) {
    temp_dir dir;
    auto [old_id, all] = run_once(dir.path(), 3);
    const std::uint64_t unchecked = all[2].seq;
    write_bytes(dir.path() / "spool.id", old_id + " 0 " + std::to_string(unchecked) + "\n");  // an older version's
    spool::identity_range fresh;
    {
        spool s(options_for(dir.path()));
        EXPECT_EQ(s.unchecked_from(), unchecked);
        const auto mid = append_n(s, 3, 3);
        fresh = s.replace_identity();
        EXPECT_NE(fresh.id, old_id);
        EXPECT_EQ(fresh.from, unchecked);
        EXPECT_EQ(s.unchecked_from(), 0u);
        EXPECT_EQ(s.id(), fresh.id);
        EXPECT_EQ(s.identity_of(all[1].seq).id, old_id);
        EXPECT_EQ(s.identity_of(all[2].seq).id, fresh.id);
        EXPECT_EQ(s.identity_of(mid.front().seq).id, fresh.id);
        const auto last = append_n(s, 2, 6);
        EXPECT_EQ(s.identity_of(last.back().seq).id, fresh.id);
        all.insert(all.end(), mid.begin(), mid.end());
        all.insert(all.end(), last.begin(), last.end());
    }
    std::optional<spool> s(std::in_place, options_for(dir.path()));
    EXPECT_EQ(s->ids(), (std::vector<std::string>{old_id, fresh.id, s->id()}));
    EXPECT_EQ(s->identity_of(all[1].seq).id, old_id);
    EXPECT_EQ(s->identity_of(all[2].seq).id, fresh.id);
    EXPECT_EQ(s->identity_of(all.back().seq).id, fresh.id);
    EXPECT_EQ(read_all(*s, 1), all);
    // Once the old identity's records are all released, the folder forgets it.
    for (std::size_t i = 0; i < 2; ++i) s->release(all[i].seq);
    s.reset();
    s.emplace(options_for(dir.path()));
    EXPECT_EQ(read_file(dir.path() / "spool.id").find(old_id), std::string::npos);
    EXPECT_NE(read_file(dir.path() / "spool.id").find(fresh.id), std::string::npos);
}

// The writer falls behind (a stalled disk) past the reservation: the numbers it could not reserve go to records
// turned away under a new identity, so that the next process, which starts at the reservation, never hands the
// same number out under the same identity. Once the writer catches up, the new identity becomes the folder's.
TEST(spool, PastTheReservationRecordsTakeANewIdentityInMemoryOnly) {
    temp_dir dir;
    log_capture log;
    auto o = options_for(dir.path());
    o.reserve_ahead = 8;
    o.write_interval = std::chrono::hours(1);  // the writer stays behind until asked
    o.write_threshold = 1 << 30;
    std::optional<spool> s(std::in_place, o);
    const std::string folder_id = s->id();
    const auto stalled = append_taken(*s, 20);
    for (const auto& t : stalled) {
        EXPECT_EQ(t.buffered, t.seq < 9) << t.seq;
        EXPECT_EQ(s->identity_of(t.seq).id == folder_id, t.seq < 9) << t.seq;
    }
    const std::string detour_id = s->identity_of(9).id;
    EXPECT_EQ(s->identity_of(20).id, detour_id);

    temp_dir crash;  // the disk as a kill now leaves it
    fs::copy(dir.path(), crash.path(), fs::copy_options::recursive);
    {
        spool next(options_for(crash.path()));
        EXPECT_EQ(next.first_new_seq(), 9u);
        EXPECT_EQ(next.identity_of(8).id, folder_id);
        EXPECT_NE(next.id(), folder_id);  // 9 onwards are new, under an identity of its own
        EXPECT_NE(next.id(), detour_id);
    }

    s->flush();
    EXPECT_TRUE(log.has("não foi renovada a tempo"));
    EXPECT_EQ(s->read_gauges().failed_records, 12u);
    const auto caught_up = append_taken(*s, 3);
    for (const auto& t : caught_up) {
        EXPECT_TRUE(t.buffered);
        EXPECT_EQ(s->identity_of(t.seq).id, detour_id);
    }
    s->flush();
    EXPECT_TRUE(s->durable());
    s.reset();
    spool reopened(options_for(dir.path()));
    EXPECT_EQ(reopened.identity_of(8).id, folder_id);
    EXPECT_EQ(reopened.identity_of(caught_up.front().seq).id, detour_id);
    EXPECT_GT(reopened.first_new_seq(), caught_up.back().seq);
    std::vector<std::uint64_t> seqs;
    for (const auto& r : read_all(reopened, 1)) seqs.push_back(r.seq);
    EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 21, 22, 23}));
}

// A folder that stays unwritable: each process starts at the same reservation, so each hands its numbers out under
// an identity of its own, and keeps the records in memory.
TEST(spool, AnUnwritableFolderGivesEachProcessAnIdentityOfItsOwn) {
    temp_dir dir;
    const fs::path folder = dir.path() / "spool";
    const auto [folder_id, left] = run_once(folder, 5);
    make_unwritable(dir.path(), folder, "spool.lock");  // the lock can still be had
    const std::string ids_before = read_file(folder / "spool.id");
    std::set<std::pair<std::string, std::uint64_t>> handed_out;
    std::uint64_t first_new = 0;
    for (int run = 0; run < 2; ++run) {
        const unprivileged_files as_nobody;
        log_capture log;
        spool s(options_for(folder));
        if (run == 0) first_new = s.first_new_seq();
        EXPECT_EQ(s.first_new_seq(), first_new) << run;
        EXPECT_EQ(read_all(s, 1), left) << run;  // still read
        for (const auto& t : append_taken(s, 3)) {
            EXPECT_FALSE(t.buffered);
            EXPECT_NE(s.identity_of(t.seq).id, folder_id);
            EXPECT_TRUE(handed_out.insert({s.identity_of(t.seq).id, t.seq}).second) << t.seq;
        }
        s.flush();
        EXPECT_FALSE(s.durable()) << run;
        EXPECT_EQ(s.read_gauges().failed_records, 3u) << run;
        EXPECT_TRUE(log.has("Spool: falha ao gravar")) << run;
    }
    EXPECT_EQ(read_file(folder / "spool.id"), ids_before);
    restore_writable(folder);
}

// A lock file that cannot be opened keeps the spool off the folder, as one another process holds does: the
// records stay in memory, under an identity of this process, and the folder's wait for a process that can lock it.
TEST(spool, ALockFileThatCannotBeOpenedKeepsTheSpoolOffTheFolder) {
    temp_dir dir;
    const auto [folder_id, left] = run_once(dir.path(), 5);
    const auto names = segment_names(dir.path());
    fs::remove(dir.path() / "spool.lock");
    fs::create_directory(dir.path() / "spool.lock");
    {
        log_capture log;
        spool s(options_for(dir.path()));
        EXPECT_TRUE(log.has("Spool: falha ao travar"));
        EXPECT_FALSE(s.durable());
        EXPECT_NE(s.id(), folder_id);
        EXPECT_TRUE(read_all(s, 1).empty());
        append_n(s, 3);
        s.flush();
        EXPECT_EQ(s.read_gauges().failed_records, 3u);
        EXPECT_EQ(segment_names(dir.path()), names);
    }
    fs::remove(dir.path() / "spool.lock");
    spool s(options_for(dir.path()));
    EXPECT_EQ(s.identity_of(left.back().seq).id, folder_id);
    EXPECT_EQ(read_all(s, 1), left);
}

}  // namespace
