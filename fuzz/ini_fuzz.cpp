// A package's INI file (config/<class>.ini) and the shipped defaults file, as any bytes: read key by key as the
// service reads them, then one key written as the service writes it.
//
// Never a crash or an exception from a read; a write either throws std::system_error and leaves the file as it
// was, or (for a one-line value) keeps every other key's value and reads its own back.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "config/uConfigIni.h"
#include "config/uMQTTCfgFormData.h"
#include "fuzz_support.h"

namespace {

using namespace dadosbrutos;
using fuzzing::check;

// The keys the service reads, and two that only the fuzzer's files hold.
const std::vector<std::string> kKeys = {
    "PortaTela",         "EsperaGravacaoMs", "PortaMetricas",    "EnderecoMetricas", "IntervaloBatimento",
    "ComandoReinicio",   "CertificadoCA",    "TLSInseguro",      "SessaoPersistente", "GrupoCompartilhado",
    "MaxSpoolMB",        "PastaSpool",       "SincronizacaoMs",  "MaxLinhasRetidas", "MqttUsuarioPadrao",
    "MqttSenhaPadrao",   "a",                "Geral"};
constexpr const char* kAbsent = "\x01sem valor\x01";

std::string read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A value that a profile file keeps as it is: one line, no blanks around it, not wrapped in double quotes.
bool plain_value(std::string_view v) {
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
    if (!v.empty() && (std::isspace(static_cast<unsigned char>(v.front())) ||
                       std::isspace(static_cast<unsigned char>(v.back()))))
        return false;
    return !(v.size() >= 2 && v.front() == '"' && v.back() == '"');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path base = fuzzing::fresh_folder("ini");
    FuzzedDataProvider in(data, size);
    const std::string own_key = in.ConsumeRandomLengthString(24);
    // The service writes names of letters and digits only.
    const bool own_is_name = !own_key.empty() && std::all_of(own_key.begin(), own_key.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0;
    });
    const std::string written_key = in.ConsumeBool() && own_is_name ? own_key : "ChaveNova";
    const std::string value = in.ConsumeRandomLengthString(64);
    const std::string bytes = in.ConsumeRemainingBytesAsString();

    TConfigIni ini("TFuzz", base);
    fuzzing::write_file(ini.FileName(), bytes);

    std::vector<std::string> keys = kKeys;
    if (!own_key.empty()) keys.push_back(own_key);
    std::vector<std::string> before;
    for (const auto& k : keys) {
        before.push_back(ini.ReadString(k, kAbsent));
        const std::int32_t n = ini.ReadInteger(k, 7);
        ini.ReadBool(k, false);
        // A number read is one that a write gives back.
        if (n != 7) {
            TConfigIni scratch("TFuzzNumero", base);
            scratch.WriteInteger("N", n);
            check(scratch.ReadInteger("N", 7) == n, "an integer read does not survive a write");
        }
    }
    LoadDefaultCredentials(ini.FileName());

    try {
        ini.WriteString(written_key, value);
    } catch (const std::system_error&) {
        check(read_bytes(ini.FileName()) == bytes, "a refused write changed the file");
        return 0;
    }
    // A line break in a value starts another line of the file (nothing the service writes has one).
    if (value.find_first_of("\r\n") != std::string::npos) return 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (same_key(keys[i], written_key)) continue;
        check(ini.ReadString(keys[i], kAbsent) == before[i], "a write changed another key");
    }
    if (plain_value(value))
        check(ini.ReadString(written_key, kAbsent) == value, "a written value reads back different");
    return 0;
}
