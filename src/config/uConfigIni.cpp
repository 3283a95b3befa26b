/*
 * Reads and writes one INI file of settings under a single section through SimpleIni. Every read
 * loads the whole file again and falls back to the caller's default. Every write loads the file,
 * changes one key, renders the text and swaps it in through a temporary file beside it, with a
 * process-wide mutex keeping this process's writers from interleaving. Integers are parsed here so
 * that decimal, "0x" hexadecimal and the 32-bit range are all checked.
 */
#include "config/uConfigIni.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "config/simple_ini.h"

namespace dadosbrutos {

namespace {

constexpr const char* section = "Geral";

// Writers of the same process take turns, so two writes never lose each other's key.
std::mutex& write_mutex() {
    // A function-local static is built thread-safely on first use, so every TConfigIni of the
    // process shares this one mutex.
    static std::mutex m;
    return m;
}

struct file_closer {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

[[noreturn]] void throw_write_error(int err, const std::filesystem::path& path) {
    std::string message = "Não foi possível gravar o arquivo \"";
    message += path.string();
    message += '"';
    // An errno of 0 is reported as EIO, so a failure that set no error never reads as success.
    throw std::system_error(err ? err : EIO, std::generic_category(), message);
}

// Decimal with an optional sign, or hexadecimal after "0x" (32 bits, as the profile API reads it).
bool parse_ini_integer(std::string_view text, std::int32_t& value) {
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return false;
    std::int64_t magnitude = 0;
    const char* last = text.data() + text.size();
    // This needs more than two characters: a bare "0x" falls to the decimal branch, which reads
    // only the "0" and then fails on the rest.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        std::uint32_t hex = 0;
        auto [ptr, ec] = std::from_chars(text.data() + 2, last, hex, 16);
        if (ec != std::errc{} || ptr != last) return false;
        auto v = static_cast<std::int32_t>(hex);
        // The 32 hex bits are taken as they stand, so "0xFFFFFFFF" gives -1, and "-0x1" also gives
        // -1 by unsigned wrap.
        value = negative ? static_cast<std::int32_t>(0u - hex) : v;
        return true;
    }
    if (text.front() < '0' || text.front() > '9') return false;  // from_chars would take a second sign
    // The value is parsed into 64 bits so that the range check below can see overflow:
    // "-2147483648" reads 2147483648, is negated and fits, while "2147483648" is refused.
    auto [ptr, ec] = std::from_chars(text.data(), last, magnitude);
    if (ec != std::errc{} || ptr != last) return false;
    if (negative) magnitude = -magnitude;
    if (magnitude < INT32_MIN || magnitude > INT32_MAX) return false;
    value = static_cast<std::int32_t>(magnitude);
    return true;
}

}  // namespace

// The constructor calls GetPathFile, so the config folder exists, or construction throws, before
// any read or write. The file itself is not touched here.
TConfigIni::TConfigIni(const std::string& pOwnerClassName, const std::filesystem::path& pBaseFolder)
    : fFileName(GetPathFile(pBaseFolder) / (pOwnerClassName + ".ini")) {}

std::filesystem::path TConfigIni::GetPathFile(const std::filesystem::path& pBaseFolder) {
    auto folder = pBaseFolder / "config";
    std::error_code ec;
    // Errors go to ec instead of being thrown. A failed create_directories is judged only by the
    // second check, which passes if another process made the folder meanwhile and fails if the
    // path is a regular file.
    if (!std::filesystem::is_directory(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        if (!std::filesystem::is_directory(folder, ec)) {
            std::string message = "Não foi possível criar diretório: \"";
            message += folder.string();
            message += '"';
            throw std::runtime_error(message);
        }
    }
    return folder;
}

std::string TConfigIni::ReadString(const std::string& pKey, const std::string& pDefault) const {
    config_detail::ini_document ini;
    if (!config_detail::load_ini(ini, fFileName)) return pDefault;
    return config_detail::profile_value(ini, section, pKey.c_str()).value_or(pDefault);
}

std::int32_t TConfigIni::ReadInteger(const std::string& pKey, std::int32_t pDefault) const {
    config_detail::ini_document ini;
    if (!config_detail::load_ini(ini, fFileName)) return pDefault;
    const auto text = config_detail::profile_value(ini, section, pKey.c_str());
    std::int32_t value = 0;
    return (text && parse_ini_integer(*text, value)) ? value : pDefault;
}

bool TConfigIni::ReadBool(const std::string& pKey, bool pDefault) const {
    // The default goes in as 1 or 0. Text that is not an integer, such as "yes", gives that
    // default, and "0x0" gives false.
    return ReadInteger(pKey, pDefault ? 1 : 0) != 0;
}

void TConfigIni::WriteString(const std::string& pKey, const std::string& pValue) {
    std::scoped_lock lock(write_mutex());
    config_detail::ini_document ini;
    std::error_code ec;
    // A missing file starts from an empty document, so the first write creates the file holding
    // only this key.
    if (std::filesystem::exists(fFileName, ec) && !config_detail::load_ini(ini, fFileName)) {
        // Saving now would drop every other key of the file.
        std::string message = "Não foi possível ler o arquivo \"";
        message += fFileName.string();
        message += '"';
        throw std::system_error(EIO, std::generic_category(), message);
    }
    // One entry for the key, however many the file had.
    if (ini.SetValue(section, pKey.c_str(), pValue.c_str(), nullptr, true) < 0) throw_write_error(ENOMEM, fFileName);
    ini.SetSpaces(false);  // Key=Value, as profile files are written
    std::string text;
    // The text is rendered into memory without a byte-order mark; nothing reaches the disk until
    // the rename below.
    if (ini.Save(text, false) < 0) throw_write_error(EIO, fFileName);

    // Write beside the file, then replace it in one step.
    std::string suffix = ".";
    // The process id in the name keeps two processes from sharing one temporary file; threads of
    // this process are already serialised by the mutex.
    suffix += std::to_string(::getpid());
    suffix += ".tmp";
    auto temp = fFileName;
    temp += suffix;
    {
        std::unique_ptr<std::FILE, file_closer> f(std::fopen(temp.c_str(), "wb"));
        if (!f) throw_write_error(errno, fFileName);
        bool ok = std::fwrite(text.data(), 1, text.size(), f.get()) == text.size();
        int err = errno;
        // release hands the stream to fclose alone, so it is not closed twice. A close failure
        // counts only when fwrite had succeeded, which keeps the first error.
        if (std::fclose(f.release()) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (!ok) {
            std::filesystem::remove(temp, ec);
            throw_write_error(err, fFileName);
        }
    }
    // On POSIX, rename replaces an existing file in one step, so a reader sees either the old file
    // or the new one.
    std::filesystem::rename(temp, fFileName, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        throw_write_error(ec.value(), fFileName);
    }
}

void TConfigIni::WriteInteger(const std::string& pKey, std::int32_t pValue) {
    WriteString(pKey, std::to_string(pValue));
}

void TConfigIni::WriteBool(const std::string& pKey, bool pValue) {
    WriteString(pKey, pValue ? "1" : "0");
}

}  // namespace dadosbrutos
