/*
 * Reads the highest id of table versao and accepts it when it lies in the given range, reporting
 * the version found and any reason in a TDBVersion without letting an exception escape.
 */
#include "persistence/uDBVersionControl.h"

#include <charconv>
#include <exception>
#include <stdexcept>
#include <utility>

#include "platform/pg_connection.h"

namespace dadosbrutos {

namespace {

std::int32_t read_version(std::string_view text) {
    std::int32_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole cell must be digits fitting int32: trailing text or an overflowing value throws,
    // and the caller's catch reports currVer -1.
    if (ec != std::errc() || end != text.data() + text.size())
        throw std::runtime_error("versão do banco de dados não é um número inteiro: " + std::string(text));
    return v;
}

}  // namespace

void TDBVersion::_set(std::int32_t v, std::string e) {
    currVer = v;
    err = std::move(e);
}

bool CheckDBVersion(platform::pg_connection& conn, std::int32_t lowest, std::int32_t highest, TDBVersion& pOut) noexcept {
    pOut._set(0, {});
    try {
        const platform::pg_rows rows = conn.query("select max(id) from versao;");
        if (rows.empty()) {
            pOut._set(-1, "Não há versão registrada no banco de dados.");
            return false;
        }
        const auto cell = rows.value(0, 0);
        const std::int32_t v = cell ? read_version(*cell) : 0;  // max over an empty table is NULL
        // An empty table reads as 0, which is accepted only when lowest is 0 or below.
        if (lowest <= v && v <= highest) {
            pOut._set(v, {});
            return true;
        }
        // Out of range keeps the version found, unlike a failed query, which reports -1.
        pOut._set(v, "A versão esperada não é a mesma do banco de dados");
    } catch (const std::exception& e) {
        pOut._set(-1, std::string("Erro ao consultar tabela de versão: ") + e.what());
    } catch (...) {
        pOut._set(-1, "Erro ao consultar tabela de versão: erro desconhecido");
    }
    return false;
}

}  // namespace dadosbrutos
