/*
 * Makes the nine handlers, each with its own filter list, and links them through setNext in the
 * listed order, so that a message travels the chain until a handler claims it. The H1 hardware
 * handler comes first and also takes the reload topic. It feeds the summaries from H1 and then
 * passes H1 on to TH1Handler further down.
 */
#include "handlers/handler_chain.h"

#include <string>

#include "domain/topics.h"
#include "handlers/AlarmeHandler.h"
#include "handlers/uC1Handler.h"
#include "handlers/uD1Handler.h"
#include "handlers/uDadosBrutosHandler.h"
#include "handlers/uDadosPlusHandler.h"
#include "handlers/uH1HardwareHandler.h"
#include "handlers/uH1Handler.h"
#include "handlers/uHorimetroHandler.h"
#include "handlers/uPersDadosBrutosHandler.h"

namespace dadosbrutos {

std::vector<chain_link> make_chain_links(platform::pg_connection* conn, TThPersDadosBrutos* thread,
                                         platform::mqtt_session& mqtt, const std::filesystem::path& baseFolder) {
    using Topics = std::vector<std::string>;
    // Wraps one kind's every-sensor filter as a one-element list for the handlers that need only
    // that.
    const auto of = [](std::string_view kind) { return Topics{topics::every_sensor(kind)}; };
    return {
        {"TH1HardwareHandler",
         std::make_shared<TH1HardwareHandler>(
             conn, Topics{topics::every_sensor(topics::H1), std::string(ReloadIgnoreListTopic)}, mqtt, baseFolder)},
        {"TDadosBrutosHandler", std::make_shared<TDadosBrutosHandler>(conn, thread, of(topics::Dados))},
        {"TDadosPlusHandler", std::make_shared<TDadosPlusHandler>(conn, thread, of(topics::DadosPlus))},
        {"TH1Handler", std::make_shared<TH1Handler>(conn, thread, of(topics::H1))},
        {"TC1Handler", std::make_shared<TC1Handler>(conn, thread, of(topics::C1))},
        {"TD1Handler", std::make_shared<TD1Handler>(conn, thread, of(topics::D1))},
        {"THorimetroHandler", std::make_shared<THorimetroHandler>(conn, thread, of(topics::Horimetro))},
        {"TAlarmeHandler", std::make_shared<TAlarmeHandler>(conn, thread, of(topics::Alarme))},
        {"TPersDadosBrutosHandler",
         std::make_shared<TPersDadosBrutosHandler>(conn, thread, of(topics::PersistirDadosBrutos))},
    };
}

std::shared_ptr<IMQTTReqHandler> link_chain(const std::vector<chain_link>& links) {
    // With no handler there is nothing to start the chain, hence null.
    if (links.empty()) return nullptr;
    // Links neighbours only, and the last handler gets no setNext call. Example: three links give
    // two calls, 0 to 1 and 1 to 2.
    for (std::size_t i = 0; i + 1 < links.size(); ++i) links[i].handler->setNext(links[i + 1].handler);
    return links.front().handler;
}

std::shared_ptr<IMQTTReqHandler> build_handler_chain(platform::pg_connection* conn, TThPersDadosBrutos* thread,
                                                     platform::mqtt_session& mqtt,
                                                     const std::filesystem::path& baseFolder) {
    return link_chain(make_chain_links(conn, thread, mqtt, baseFolder));
}

}  // namespace dadosbrutos
