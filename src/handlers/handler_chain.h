#pragma once
// The nine-handler chain in the package's order, with the topic filters each handler is given: H1 hardware,
// DADOS, DADOSPLUS, H1, C1, D1, HORIMETRO, ALARME/MENSAGEM, PERSISTIRDADOSBRUTOS. The package, its tests and the
// benchmarks all build it here, so that what is tested is what runs.

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "handlers/uMQTTReqHandler.h"

namespace dadosbrutos {

class TThPersDadosBrutos;
namespace platform {
class mqtt_session;
}

struct chain_link {
    std::string_view name;  // the handler's class name
    std::shared_ptr<IMQTTReqHandler> handler;
};

// The handlers, made and in order but not yet linked. The H1 hardware handler seeds itself from the database
// when it is made (throws when it cannot); baseFolder empty: the service's base folder.
std::vector<chain_link> make_chain_links(platform::pg_connection* conn, TThPersDadosBrutos* thread,
                                         platform::mqtt_session& mqtt, const std::filesystem::path& baseFolder = {});

// Links the handlers in order and returns the first; an empty list gives null.
std::shared_ptr<IMQTTReqHandler> link_chain(const std::vector<chain_link>& links);

// make_chain_links, then link_chain.
std::shared_ptr<IMQTTReqHandler> build_handler_chain(platform::pg_connection* conn, TThPersDadosBrutos* thread,
                                                     platform::mqtt_session& mqtt,
                                                     const std::filesystem::path& baseFolder = {});

}  // namespace dadosbrutos
