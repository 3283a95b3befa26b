#pragma once
// What the fuzz targets share: a scratch folder per process, whole files written in one call and a check that
// aborts (so libFuzzer keeps the input).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace dadosbrutos::fuzzing {

// A folder of this process's own, on tmpfs when there is one (the targets write files on every run), removed at
// exit.
inline const std::filesystem::path& scratch_folder() {
    static const std::filesystem::path folder = [] {
        std::error_code ec;
        const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                               ? std::filesystem::path("/dev/shm")
                                               : std::filesystem::temp_directory_path();
        auto f = base / ("dadosbrutos-fuzz-" + std::to_string(::getpid()));
        std::filesystem::remove_all(f, ec);
        std::filesystem::create_directories(f);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratch_folder(), ignored);
        });
        return f;
    }();
    return folder;
}

// An empty folder under the scratch folder (emptied when it was there).
inline std::filesystem::path fresh_folder(std::string_view name) {
    const auto f = scratch_folder() / name;
    std::error_code ec;
    std::filesystem::remove_all(f, ec);
    std::filesystem::create_directories(f);
    return f;
}

inline void write_file(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A broken promise of the unit under test: reported, then an abort that libFuzzer records as a crash.
[[noreturn]] inline void fail(std::string_view what) {
    std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}
inline void check(bool ok, std::string_view what) {
    if (!ok) fail(what);
}

}  // namespace dadosbrutos::fuzzing
