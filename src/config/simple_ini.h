#pragma once
// The one place that includes SimpleIni, so every unit instantiates it the same way.
// Values are kept as the bytes of the file (UTF-8 on this platform): no wide-character converter. Debian's
// header keeps the template bodies behind SI_IMPLEMENTATION (its shared library carries an ICU build); we
// instantiate them here instead, so nothing else has to be linked.

#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#ifndef SI_IMPLEMENTATION
#define SI_IMPLEMENTATION
#endif
#include <SimpleIni.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dadosbrutos::config_detail {

// Case-insensitive section and key names, as Windows profile files have them.
using ini_document = CSimpleIniA;

// Reads the file into `ini`. False when the file is missing or cannot be read or parsed.
inline bool load_ini(ini_document& ini, const std::filesystem::path& path) {
    struct closer {
        void operator()(std::FILE* f) const noexcept { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, closer> f(std::fopen(path.c_str(), "rb"));
    if (!f) return false;
    std::string data;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f.get())) > 0) data.append(buffer, n);
    if (std::ferror(f.get())) return false;
    ini.SetUnicode(true);    // a UTF-8 byte-order mark is skipped on load
    ini.SetMultiKey(true);   // a repeated key is kept, so that the first one can win
    return ini.LoadData(data) >= 0;
}

// A value as the Windows profile reader gives it: the first of a repeated key, without one pair of surrounding
// double quotes. Empty when the key is absent.
inline std::optional<std::string> profile_value(const ini_document& ini, const char* section, const char* key) {
    const char* value = ini.GetValue(section, key);
    if (!value) return std::nullopt;
    std::string_view text(value);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    return std::string(text);
}

}  // namespace dadosbrutos::config_detail
