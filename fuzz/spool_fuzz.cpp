// The spool's folder as a crash or a bad disk leaves it: up to three segment files of arbitrary bytes (records laid
// out or not, checksums right or not, damage anywhere), a release mark and a reservation, valid or not, and any
// identity file. The spool opens it, offers what is left, takes new records, and opens again.
//
// Never a crash; never a record that the files did not hold intact and in sequence (a wrong checksum, a number out
// of order); numbers strictly increasing and at or above a valid mark; with a single segment every intact record
// at or above the mark comes back; what was appended and flushed and not released comes back after a restart, under
// the same identity.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "persistence/spool.h"
#include "platform/crc32c.h"
#include "support/spool_files.h"

namespace {

using dadosbrutos::spool;
using dadosbrutos::fuzzing::check;
using dadosbrutos::fuzzing::write_file;
using dadosbrutos::testing::mark_bytes;
using dadosbrutos::testing::segment_name;
using rec = dadosbrutos::testing::spool_rec;
namespace fs = std::filesystem;

using dadosbrutos::testing::spool_magic;
constexpr std::size_t kFileHeader = sizeof spool_magic;
constexpr std::size_t kHeader = dadosbrutos::testing::spool_record_header;
constexpr std::uint64_t kMaxSeq = std::uint64_t{1} << 62;  // numbers from here on are not a spool's

template <class T>
T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
void store(char* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// Walks the records from the magic on as far as their lengths fit, numbering them from `first` and setting their
// checksums when asked: the fuzzer then reaches valid records without guessing a CRC.
void lay_out(std::string& b, std::uint64_t first, bool renumber, bool fix_crc) {
    std::size_t at = kFileHeader;
    for (std::uint64_t i = 0; at + kHeader <= b.size(); ++i) {
        const std::size_t size = kHeader + load<std::uint32_t>(b.data() + at + 4);
        if (size > b.size() - at) break;
        if (renumber) store(b.data() + at + 8, first + i);
        if (fix_crc) store(b.data() + at, dadosbrutos::platform::crc32c(b.data() + at + 4, size - 4));
        at += size;
    }
}

// The records a reader may return from this file: from the magic on, intact and numbered in sequence.
std::vector<rec> intact_records(const std::string& b, std::uint64_t first) {
    std::vector<rec> out;
    if (b.size() < kFileHeader || std::memcmp(b.data(), spool_magic, kFileHeader) != 0) return out;
    std::size_t at = kFileHeader;
    for (std::uint64_t seq = first; at + kHeader <= b.size(); ++seq) {
        const std::size_t size = kHeader + load<std::uint32_t>(b.data() + at + 4);
        if (size > b.size() - at) break;
        if (load<std::uint32_t>(b.data() + at) != dadosbrutos::platform::crc32c(b.data() + at + 4, size - 4)) break;
        if (load<std::uint64_t>(b.data() + at + 8) != seq) break;
        out.push_back({seq, load<std::int64_t>(b.data() + at + 16), static_cast<std::uint8_t>(b[at + 24]),
                       b.substr(at + kHeader, size - kHeader)});
        at += size;
    }
    return out;
}

std::vector<rec> read_everything(spool& s) {
    std::vector<rec> out;
    auto r = s.read_from(0);
    for (int guard = 0;; ++guard) {
        check(guard < 100000, "the reader never ends");
        const auto batch = r.next(256);
        if (batch.empty()) break;
        for (const auto& x : batch) out.push_back({x.seq, x.stamp_us, x.kind, std::string(x.payload)});
    }
    return out;
}

// Every record returned was in the files intact (or was appended), numbers rise, none below a valid mark.
void check_returned(const std::vector<rec>& got, const std::multimap<std::uint64_t, rec>& allowed,
                    std::uint64_t mark) {
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const rec& r = got[i];
        check(i == 0 || r.seq > last, "sequence numbers do not rise");
        last = r.seq;
        check(r.seq >= mark, "a record below the release mark was offered");
        const auto [lo, hi] = allowed.equal_range(r.seq);
        check(std::any_of(lo, hi, [&](const auto& kv) { return kv.second == r; }),
              "a record the files did not hold intact was returned");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const auto some_bytes = [&](int most) { return in.ConsumeBytesAsString(in.ConsumeIntegralInRange(0, most)); };
    const fs::path folder = dadosbrutos::fuzzing::fresh_folder("spool");

    // Segment names: near the start of numbering, or at the very end of the number range.
    const bool at_top = in.ConsumeIntegralInRange<int>(0, 15) == 15;
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t first = at_top ? top - in.ConsumeIntegralInRange<std::uint64_t>(0, 8)
                                 : in.ConsumeIntegralInRange<std::uint64_t>(1, 40);
    const int segments = in.ConsumeIntegralInRange(1, 3);
    std::multimap<std::uint64_t, rec> allowed;
    std::vector<rec> single;  // the intact records when there is one segment
    std::set<std::uint64_t> names;
    for (int i = 0; i < segments; ++i) {
        if (i > 0) {
            const std::uint64_t gap = in.ConsumeIntegralInRange<std::uint64_t>(1, 40);
            first = first > top - gap ? first : first + gap;
        }
        if (!names.insert(first).second) continue;
        const bool magic = in.ConsumeIntegralInRange<int>(0, 7) != 0;
        const bool renumber = in.ConsumeBool();
        const bool fix_crc = in.ConsumeBool();
        std::string bytes = magic ? std::string(spool_magic, kFileHeader) : std::string();
        bytes += in.ConsumeRandomLengthString(2048);
        lay_out(bytes, first, renumber, fix_crc);
        if (!bytes.empty() && in.ConsumeIntegralInRange<int>(0, 3) == 0) {  // damage after the checksums were set
            const auto at = in.ConsumeIntegralInRange<std::size_t>(0, bytes.size() - 1);
            bytes[at] = static_cast<char>(bytes[at] ^ in.ConsumeIntegralInRange<int>(1, 255));
        }
        if (in.ConsumeIntegralInRange<int>(0, 3) == 0)
            bytes.resize(in.ConsumeIntegralInRange<std::size_t>(0, bytes.size()));
        for (auto& r : intact_records(bytes, first)) {
            if (segments == 1) single.push_back(r);
            allowed.emplace(r.seq, std::move(r));
        }
        write_file(folder / segment_name(first), bytes);
    }

    // The release mark and the reservation: absent, valid (a number near the segments'), or any bytes.
    std::uint64_t mark = 0;
    switch (in.ConsumeIntegralInRange(0, 2)) {
        case 1:
            mark = at_top ? first - in.ConsumeIntegralInRange<std::uint64_t>(0, 40)
                          : in.ConsumeIntegralInRange<std::uint64_t>(0, 160);
            write_file(folder / "liberados", mark_bytes(mark));
            if (mark >= kMaxSeq) mark = 0;  // not a number a spool writes: read as no mark
            break;
        case 2:
            write_file(folder / "liberados", some_bytes(20));
            break;
    }
    switch (in.ConsumeIntegralInRange(0, 2)) {
        case 1:
            write_file(folder / "reservado", mark_bytes(first + in.ConsumeIntegralInRange<std::uint64_t>(0, 3u << 20)));
            break;
        case 2:
            write_file(folder / "reservado", some_bytes(20));
            break;
    }

    if (in.ConsumeIntegralInRange(0, 3) == 0) write_file(folder / "spool.id", some_bytes(40));

    spool::options opts;
    opts.folder = folder;
    opts.segment_bytes = 512;  // new records roll segments soon
    opts.write_interval = std::chrono::milliseconds(1);
    opts.sync_interval = std::chrono::milliseconds(0);

    std::vector<rec> appended;
    std::set<std::uint64_t> released;
    std::string id;
    {
        spool s(opts);
        id = s.id();
        check(id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos,
              "the spool's identity is not 32 hexadecimal digits");
        const auto got = read_everything(s);
        check_returned(got, allowed, mark);
        if (segments == 1 && !at_top) {
            for (const auto& r : single)
                if (r.seq >= mark)
                    check(std::find(got.begin(), got.end(), r) != got.end(), "an intact record was not offered");
        }
        if (!s.durable()) return 0;

        // New records go after whatever was found, and a reader sees them.
        const int n = in.ConsumeIntegralInRange(0, 3);
        for (int i = 0; i < n; ++i) {
            rec r{0, in.ConsumeIntegral<std::int64_t>(), in.ConsumeIntegral<std::uint8_t>(),
                  in.ConsumeRandomLengthString(300)};
            r.seq = s.append(r.kind, r.stamp_us, r.payload);
            check(appended.empty() || r.seq > appended.back().seq, "appended numbers do not rise");
            check(got.empty() || r.seq > got.back().seq, "a new record was numbered below an old one");
            appended.push_back(r);
        }
        s.flush();
        if (!s.durable()) return 0;
        for (const auto& r : appended) allowed.emplace(r.seq, r);
        const auto all = read_everything(s);
        check_returned(all, allowed, mark);
        for (const auto& r : appended)
            check(std::find(all.begin(), all.end(), r) != all.end(), "an appended record was not read back");

        for (const auto& r : all)
            if (in.ConsumeBool()) released.insert(r.seq);
        s.release(std::vector<std::uint64_t>(released.begin(), released.end()));
    }

    // The next process finds the flushed records it did not release.
    spool again(opts);
    check(again.id() != id, "a restart went on under the last process's identity");
    const auto after = read_everything(again);
    check_returned(after, allowed, mark);
    for (const auto& r : appended)
        if (!released.count(r.seq)) {
            check(std::find(after.begin(), after.end(), r) != after.end(), "a flushed record was lost in a restart");
            check(again.identity_of(r.seq).id == id, "a record lost the identity it was written under");
        }
    return 0;
}
