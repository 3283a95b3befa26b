/*
 * Tests a small INI settings store. The constructor creates a "config" folder under the base path
 * and names the file after the given name; reads fall back to the caller's default, and every
 * write goes to disk at once in section Geral. The cases fix integer and boolean parsing,
 * tolerance for hand-written files (BOM, CRLF, other sections, spacing, quotes, repeated keys) and
 * the exceptions when the folder or file cannot be made or written.
 */
#include "config/uConfigIni.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

#include "support/servers.h"

namespace dadosbrutos {
namespace {

std::string read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Both missing levels of the base path are created along with "config".
TEST(TConfigIni, CreatesTheFolderButNoFile) {
    testing::temp_dir dir;
    const auto base = dir.path() / "missing" / "base";
    TConfigIni ini("TCncDadosBruto", base);
    EXPECT_TRUE(std::filesystem::is_directory(base / "config"));
    EXPECT_EQ(ini.FileName(), base / "config" / "TCncDadosBruto.ini");
    EXPECT_FALSE(std::filesystem::exists(ini.FileName()));

    // Reading a missing file gives the defaults and still creates nothing.
    EXPECT_EQ(ini.ReadString("Chave", "padrão"), "padrão");
    EXPECT_EQ(ini.ReadInteger("Chave", -3), -3);
    EXPECT_TRUE(ini.ReadBool("Chave", true));
    EXPECT_FALSE(std::filesystem::exists(ini.FileName()));
}

TEST(TConfigIni, FolderThatCannotBeCreatedIsAnError) {
    testing::temp_dir dir;
    const auto base = dir.path() / "a-file";
    // A regular file at the base path blocks creating base/config, so the constructor throws
    // runtime_error naming the quoted folder.
    std::ofstream(base) << "x";
    try {
        TConfigIni ini("TCncDadosBruto", base);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Não foi possível criar diretório: \"" + (base / "config").string() + "\"");
    }
}

TEST(TConfigIni, WritesSaveAtOnceInSectionGeral) {
    testing::temp_dir dir;
    TConfigIni ini("TPacote", dir.path());
    ini.WriteBool("Ligado", true);
    ASSERT_TRUE(std::filesystem::exists(ini.FileName()));
    EXPECT_TRUE(ini.ReadBool("Ligado", false));
    ini.WriteBool("Desligado", false);
    EXPECT_FALSE(ini.ReadBool("Desligado", true));
    ini.WriteInteger("Porta", -8790);
    ini.WriteString("Texto", "ação");

    // A second object on the same file sees every key: nothing is held only in memory.
    TConfigIni other("TPacote", dir.path());
    EXPECT_EQ(other.ReadInteger("Porta", 0), -8790);
    EXPECT_EQ(other.ReadString("Texto", ""), "ação");
    EXPECT_EQ(other.ReadString("texto", ""), "ação");  // key names are case-insensitive
    EXPECT_TRUE(other.ReadBool("Ligado", false));

    // Raw text shows the stored form: booleans as 1 and 0, a [Geral] header, and no BOM added.
    const auto text = read_bytes(ini.FileName());
    EXPECT_NE(text.find("[Geral]"), std::string::npos);
    EXPECT_NE(text.find("Ligado=1"), std::string::npos) << text;
    EXPECT_NE(text.find("Desligado=0"), std::string::npos) << text;
    EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF"));
}

// An optional minus sign, then decimal or 0x/0X hex within int range; anything else, including
// trailing text, a bare 0x, 2147483648 or a doubled sign, yields the default -1. ReadBool uses the
// same parse: a parsed 0 is false, any other number true, and text that fails gives its default
// true, as -1 != 0 does.
TEST(TConfigIni, IntegersAreDecimalOrHex) {
    testing::temp_dir dir;
    TConfigIni ini("TPacote", dir.path());
    struct Case { const char* stored; int expected; } cases[] = {
        {"42", 42}, {"-7", -7}, {"0x1F", 31}, {"0X10", 16}, {"2147483647", 2147483647},
        {"abc", -1}, {"", -1}, {"1.5", -1}, {"0x", -1}, {"0x1G", -1}, {"12abc", -1}, {"2147483648", -1}, {"--1", -1}};
    for (const auto& c : cases) {
        ini.WriteString("Valor", c.stored);
        EXPECT_EQ(ini.ReadInteger("Valor", -1), c.expected) << '"' << c.stored << '"';
        EXPECT_EQ(ini.ReadBool("Valor", true), c.expected != 0) << '"' << c.stored << '"';
    }
}

TEST(TConfigIni, ReadsAFileWrittenElsewhere) {
    testing::temp_dir dir;
    TConfigIni ini("TCncDadosBruto", dir.path());
    std::ofstream(ini.FileName(), std::ios::binary)
        << "\xEF\xBB\xBF; written by hand\r\n[Outra]\r\nPortaTela=1\r\n[geral]\r\nPortaTela = 8791\r\nComandoReinicio=/bin/true --x\r\n";
    EXPECT_EQ(ini.ReadInteger("PortaTela", 8790), 8791);
    EXPECT_EQ(ini.ReadString("ComandoReinicio", ""), "/bin/true --x");
    EXPECT_EQ(ini.ReadString("CertificadoCA", "none"), "none");

    // A write keeps the keys and sections already there.
    ini.WriteBool("TLSInseguro", true);
    EXPECT_EQ(ini.ReadInteger("PortaTela", 0), 8791);
    EXPECT_NE(read_bytes(ini.FileName()).find("[Outra]"), std::string::npos);
}

// As the Windows profile reader: one pair of surrounding double quotes goes, the first of a repeated key wins,
// and a write leaves one entry for the key.
TEST(TConfigIni, QuotedValuesAndRepeatedKeys) {
    testing::temp_dir dir;
    TConfigIni ini("TCncDadosBruto", dir.path());
    std::ofstream(ini.FileName(), std::ios::binary)
        << "[Geral]\r\nCertificadoCA=\"/x/ca.pem\"\r\nPortaTela=\"8791\"\r\nAspas=\"\"dentro\"\"\r\nMeia=\"x\r\n"
           "Vazio=\"\"\r\nMaxLinhasRetidas=10\r\nmaxlinhasretidas=20\r\n";
    struct Case { const char* key; const char* expected; } cases[] = {
        {"CertificadoCA", "/x/ca.pem"}, {"PortaTela", "8791"}, {"Aspas", "\"dentro\""}, {"Meia", "\"x"},
        {"Vazio", ""}, {"MaxLinhasRetidas", "10"}};
    // Aspas loses one outer pair of quotes; Meia, with only an opening quote, keeps it; the first
    // spelling of the repeated key gives 10.
    for (const auto& c : cases) EXPECT_EQ(ini.ReadString(c.key, "-"), c.expected) << c.key;
    EXPECT_EQ(ini.ReadInteger("PortaTela", 0), 8791);
    EXPECT_EQ(ini.ReadInteger("MaxLinhasRetidas", 0), 10);

    // The write collapses both spellings of the repeated key into one entry, in the spelling
    // written.
    ini.WriteInteger("MaxLinhasRetidas", 30);
    EXPECT_EQ(ini.ReadInteger("MaxLinhasRetidas", 0), 30);
    const auto text = read_bytes(ini.FileName());
    EXPECT_EQ(text.find("MaxLinhasRetidas"), text.rfind("MaxLinhasRetidas")) << text;
    EXPECT_EQ(text.find("maxlinhasretidas"), std::string::npos) << text;
}

TEST(TConfigIni, RefusedWriteThrows) {
    testing::temp_dir dir;
    TConfigIni ini("TPacote", dir.path());
    // A folder where the file should be: no write can replace it (also for a privileged user).
    std::filesystem::create_directory(ini.FileName());
    // Writing where a folder stands throws std::system_error, and the key stays unreadable.
    EXPECT_THROW(ini.WriteString("Chave", "v"), std::system_error);
    EXPECT_EQ(ini.ReadString("Chave", "d"), "d");

    // The settings folder is gone: the file cannot be written.
    TConfigIni gone("TOutro", dir.path() / "gone");
    // The folder is removed after construction and the write does not recreate it, so it throws.
    std::filesystem::remove_all(dir.path() / "gone");
    EXPECT_THROW(gone.WriteBool("Chave", true), std::system_error);
}

}  // namespace
}  // namespace dadosbrutos
