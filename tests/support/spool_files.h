#pragma once
// The spool's files as tests and fuzz targets write them behind its back: the segment layout, a segment's name,
// the bytes of a mark file, a record as read back, and a file made sparse as a copy or a restore may leave it.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "platform/crc32c.h"

namespace dadosbrutos::testing {

// A segment: this magic, then records of crc u32 | length u32 | seq u64 | stamp i64 | kind u8 | payload, the
// CRC-32C covering everything after itself.
inline constexpr char spool_magic[8] = {'D', 'B', 'S', 'P', 'O', 'O', 'L', '1'};
inline constexpr std::size_t spool_record_header = 25;

struct spool_rec {
    std::uint64_t seq;
    std::int64_t stamp_us;
    std::uint8_t kind;
    std::string payload;
    bool operator==(const spool_rec&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const spool_rec& r) {
    return os << "{" << r.seq << ", " << r.stamp_us << ", " << int(r.kind) << ", " << r.payload << "}";
}

// "<first seq, 20 digits>.seg"
inline std::string segment_name(std::uint64_t first) {
    std::string s = std::to_string(first);
    return std::string(20 - s.size(), '0') + s + ".seg";
}

// The 16 bytes of a release mark or a reservation holding the number: the number, its CRC-32C, the magic.
inline std::string mark_bytes(std::uint64_t value) {
    std::string b(16, '\0');
    const std::uint32_t crc = platform::crc32c(&value, 8);
    const std::uint32_t magic = 0x4C424544;
    std::memcpy(b.data(), &value, 8);
    std::memcpy(b.data() + 8, &crc, 4);
    std::memcpy(b.data() + 12, &magic, 4);
    return b;
}

// Frees the blocks of the file from `from` (a multiple of 4096) on, its size kept (they read as zeros); false when the
// file system cannot.
inline bool punch_holes(const std::filesystem::path& file, off_t from) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const auto size = static_cast<off_t>(std::filesystem::file_size(file));
    const bool done = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, size - from) == 0;
    ::close(fd);
    return done;
}

// Every byte of the file has a block on the disk: a store through a mapping never meets a full disk.
inline bool fully_allocated(const std::filesystem::path& file) {
    struct stat st{};
    return ::stat(file.c_str(), &st) == 0 && std::uint64_t(st.st_blocks) * 512 >= std::uint64_t(st.st_size);
}

// Writes past the file size limit fail with EFBIG (the signal that would end the process ignored). The limit is the
// process's: servers started meanwhile inherit it.
class file_size_limit {
public:
    static void set(rlim_t bytes) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit r{};
        ::getrlimit(RLIMIT_FSIZE, &r);
        if (!saved_) saved_ = r;
        r.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &r);
    }
    static void restore() {
        if (saved_) ::setrlimit(RLIMIT_FSIZE, &*saved_);
        saved_.reset();
        std::signal(SIGXFSZ, SIG_DFL);
    }

    // Restores the limit at the end of a test, however it ends.
    struct guard {
        ~guard() { restore(); }
    };

private:
    static inline std::optional<rlimit> saved_;
};

}  // namespace dadosbrutos::testing
