#pragma once
// The schema version check run at each start: the highest version registered in table versao must lie in the
// range this build works with.

#include <cstdint>
#include <string>

namespace dadosbrutos {

namespace platform {
class pg_connection;
}

struct TDBVersion {
    std::int32_t currVer = 0;  // the version found; -1 when none could be read
    std::string err;           // empty when accepted; otherwise the reason, for the log

    void _set(std::int32_t v, std::string e);
};

// True when the highest id of versao lies in [lowest, highest]. Never throws: a failed query ends in pOut as
// currVer -1 and "Erro ao consultar tabela de versão: " + the database's message. The connection may be closed;
// it opens itself.
bool CheckDBVersion(platform::pg_connection& conn, std::int32_t lowest, std::int32_t highest, TDBVersion& pOut) noexcept;

}  // namespace dadosbrutos
