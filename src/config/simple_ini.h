#pragma once
// The one place that includes SimpleIni, so every unit instantiates it the same way.
// Values are kept as the bytes of the file (UTF-8 on this platform): no wide-character converter.

#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#include <SimpleIni.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace dadosbrutos::config_detail {

// Case-insensitive section and key names, as Windows profile files have them.
using ini_document = CSimpleIniA;

// Reads the file into `ini`. False when the file is missing or cannot be read or parsed.
inline bool load_ini(ini_document& ini, const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return false;
    ini.SetUnicode(true);  // a UTF-8 byte-order mark is skipped on load
    return ini.LoadData(data) >= 0;
}

}  // namespace dadosbrutos::config_detail
