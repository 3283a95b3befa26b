/*
 * Tests the listing helpers on a temporary folder whose files get fixed contents and modification
 * times. Each test lists the folder with a mask into a TListArquivos, usually sorts it by "Data",
 * and checks the names, sizes and times of the entries. GetFileDateTime is checked both on its own
 * and against the listed Data field.
 */
#include "common/uDynamic.Functions.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/servers.h"

namespace {

namespace fs = std::filesystem;
using namespace dadosbrutos;
using namespace std::chrono_literals;

// Keeps the list's order, so comparing the result with a vector also checks how the entries were
// sorted.
std::vector<std::string> names(const TListArquivos& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item->Nome);
    return out;
}

class LoadListArquivosTest : public ::testing::Test {
protected:
    // The times make the order by age notas.txt, a.log, b.log. The folder c.log matches "*.log"
    // but must not be listed, and its inner file shows whether the listing goes into subfolders.
    void SetUp() override {
        const auto now = fs::file_time_type::clock::now();
        write(folder_ / "b.log", "hoje", now);
        write(folder_ / "a.log", "ontem!", now - 24h);
        write(folder_ / "notas.txt", "x", now - 48h);
        fs::create_directory(folder_ / "c.log");
        write(folder_ / "c.log" / "dentro.log", "x", now - 72h);
    }
    // The temporary stream is destroyed at the end of its statement, so the file is closed before
    // its time is set and no later flush can change that time. Binary mode keeps the sizes at the
    // exact byte counts (4 and 6).
    static void write(const fs::path& file, const std::string& text, fs::file_time_type when) {
        std::ofstream(file, std::ios::binary) << text;
        fs::last_write_time(file, when);
    }

    dadosbrutos::testing::temp_dir dir_;
    // Declared after dir_, so the folder exists by the time this member is initialised.
    fs::path folder_ = dir_.path();
};

TEST_F(LoadListArquivosTest, ListsMatchingFilesAndSortsOldestFirst) {
    TListArquivos list;
    LoadListArquivos(folder_, "*.log", list);
    ASSERT_EQ(list.size(), 2u);  // the folder c.log is no file
    SortListArquivos("Data", list);
    EXPECT_EQ(names(list), (std::vector<std::string>{"a.log", "b.log"}));
    EXPECT_EQ(list[0]->Tamanho, 6);
    EXPECT_EQ(list[1]->Tamanho, 4);
    EXPECT_EQ(list[1]->Data, GetFileDateTime(folder_ / "b.log"));
    EXPECT_LT(list[0]->Data, list[1]->Data);
    // Nome joined to the folder gives the file again.
    for (const auto& item : list) EXPECT_TRUE(fs::is_regular_file(folder_ / item->Nome)) << item->Nome;
}

TEST_F(LoadListArquivosTest, MaskIsAShellGlob) {
    struct Case {
        const char* mask;
        std::vector<std::string> sorted_names;
    };
    // Expected names are oldest first: notas.txt is 48 h old, a.log 24 h and b.log is new.
    const Case cases[] = {{"*", {"notas.txt", "a.log", "b.log"}},
                          {"?.log", {"a.log", "b.log"}},
                          {"a*", {"a.log"}},
                          {"*.LOG", {}},  // names are case-sensitive
                          {"nada*", {}}};
    for (const auto& c : cases) {
        TListArquivos list;
        LoadListArquivos(folder_, c.mask, list);
        SortListArquivos("Data", list);
        EXPECT_EQ(names(list), c.sorted_names) << c.mask;
    }
}

TEST_F(LoadListArquivosTest, OnlyTheExactFieldNameSorts) {
    TListArquivos list;
    LoadListArquivos(folder_, "*", list);
    const auto listed = names(list);
    // A lowercase, uppercase, other or empty field name leaves the list in its listed order.
    for (const char* field : {"data", "DATA", "Nome", ""}) {
        SortListArquivos(field, list);
        EXPECT_EQ(names(list), listed) << field;
    }
}

TEST_F(LoadListArquivosTest, ListingTwiceAppends) {
    TListArquivos list;
    LoadListArquivos(folder_, "*.log", list);
    LoadListArquivos(folder_, "*.log", list);
    SortListArquivos("Data", list);
    // A second call appends to the list instead of replacing it, so each name appears twice.
    EXPECT_EQ(names(list), (std::vector<std::string>{"a.log", "a.log", "b.log", "b.log"}));
}

TEST_F(LoadListArquivosTest, MissingFolderThrowsAndAppendsNothing) {
    TListArquivos list;
    // One entry is listed first, so a size still at 1 afterwards shows that the failing call added
    // nothing.
    LoadListArquivos(folder_, "a.log", list);
    const std::string missing = (folder_ / "nao-existe").string();
    try {
        LoadListArquivos(missing, "*.log", list);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Diretório não existe: " + missing);
    }
    EXPECT_EQ(list.size(), 1u);
    // A regular file is no folder either.
    EXPECT_THROW(LoadListArquivos(folder_ / "a.log", "*", list), std::runtime_error);
}

TEST_F(LoadListArquivosTest, SizeKeepsTheLow32Bits) {
    // Sparse files: no disk space is used.
    struct Case {
        std::uintmax_t size;
        std::int32_t expected;
    };
    // 2^32 + 5 keeps its low 32 bits, which gives 5. 3 × 2^30 = 3221225472 is read as a signed
    // 32-bit value: 3221225472 − 4294967296 = −1073741824.
    const Case cases[] = {{(1ull << 32) + 5, 5}, {3ull << 30, -1073741824}};
    for (const auto& c : cases) {
        const auto file = folder_ / "grande.bin";
        std::ofstream(file).close();
        std::error_code ec;
        fs::resize_file(file, c.size, ec);
        // Some file systems cannot make a multi-gigabyte sparse file, so the test is skipped there
        // rather than failed.
        if (ec) GTEST_SKIP() << "no sparse files here: " << ec.message();
        TListArquivos list;
        LoadListArquivos(folder_, "grande.bin", list);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0]->Tamanho, c.expected) << c.size;
        fs::remove(file);
    }
}

TEST(GetFileDateTime, MissingFileIsTheEpoch) {
    dadosbrutos::testing::temp_dir dir;
    // A file that does not exist yields a default time_point, the clock's epoch.
    EXPECT_EQ(GetFileDateTime(dir.path() / "sumiu.log"), std::chrono::system_clock::time_point{});
    const auto file = dir.path() / "existe.log";
    std::ofstream(file) << "x";
    // The time is floored to whole seconds so that the time written and the time expected are the
    // same value.
    const auto when = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 3h;
    fs::last_write_time(file, std::chrono::file_clock::from_sys(when));
    EXPECT_EQ(GetFileDateTime(file), when);
}

}  // namespace
