#pragma once
// A package's private INI file of settings, all in section "Geral": <base>/config/<owner class>.ini.
// Every read goes to the file, so a missing file or key gives the default; every write saves the file at
// once (replacing it whole, so a reader never sees half a file). The file exists only once something is
// written.

#include <cstdint>
#include <filesystem>
#include <string>

namespace dadosbrutos {

class TConfigIni {
public:
    // Creates the settings folder (and its parents) when missing; std::runtime_error
    // "Não foi possível criar diretório: "<path>"" when it cannot be made.
    TConfigIni(const std::string& pOwnerClassName, const std::filesystem::path& pBaseFolder);

    // <base>/config, created when missing.
    static std::filesystem::path GetPathFile(const std::filesystem::path& pBaseFolder);
    const std::filesystem::path& FileName() const noexcept { return fFileName; }

    std::string ReadString(const std::string& pKey, const std::string& pDefault) const;
    // Decimal, or hexadecimal after "0x"; anything else gives the default.
    std::int32_t ReadInteger(const std::string& pKey, std::int32_t pDefault) const;
    // An integer, true when non-zero.
    bool ReadBool(const std::string& pKey, bool pDefault) const;

    // Each write throws std::system_error when the file cannot be read back or saved.
    void WriteString(const std::string& pKey, const std::string& pValue);
    void WriteInteger(const std::string& pKey, std::int32_t pValue);
    void WriteBool(const std::string& pKey, bool pValue);

private:
    std::filesystem::path fFileName;
};

}  // namespace dadosbrutos
