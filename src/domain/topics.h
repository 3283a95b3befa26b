#pragma once
// Every topic and filter of the service, and the one rule of what a topic level may hold. Collectors publish under
// /IoT/<sensor>/<KIND>; the service answers and announces itself under /IoT/DADOSBRUTOS and /IoT/SRV.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace dadosbrutos {

// The service's own topics.
inline constexpr std::string_view ServiceStatusTopic = "/IoT/SRV/DADOSBRUTOS";  // retained "1<computer>" / "0"
inline constexpr std::string_view ReloadIgnoreListTopic = "/IoT/DADOSBRUTOS/RELOAD_IGNORE_LIST";
inline constexpr std::string_view IsAliveTopic = "/IoT/DADOSBRUTOS/ISALIVE";
inline constexpr std::string_view IsAliveResponseTopic = "/IoT/DADOSBRUTOS/RESPONSE";

namespace topics {

// The last level of a sensor's topics: the data kinds, in the order of message_kind (domain/collector_metrics.h).
inline constexpr std::string_view H1 = "H1";
inline constexpr std::string_view C1 = "C1";
inline constexpr std::string_view D1 = "D1";
inline constexpr std::string_view Horimetro = "HORIMETRO";
inline constexpr std::string_view Dados = "DADOS";
inline constexpr std::string_view DadosPlus = "DADOSPLUS";
inline constexpr std::string_view Alarme = "ALARME";
inline constexpr std::string_view Mensagem = "MENSAGEM";
inline constexpr std::array<std::string_view, 8> DataKinds{H1, C1, D1, Horimetro, Dados, DadosPlus, Alarme, Mensagem};
// A sensor's persistence switch (payload 1 or 0), and the summary the service publishes for a hardware machine.
inline constexpr std::string_view PersistirDadosBrutos = "PERSISTIRDADOSBRUTOS";
inline constexpr std::string_view Resumo = "RESUMO";
// The last level of the service's heartbeat topic (heartbeat_topic).
inline constexpr std::string_view Batimento = "BATIMENTO";

constexpr std::string_view last_level(std::string_view topic) noexcept {
    const auto slash = topic.rfind('/');
    return slash == std::string_view::npos ? topic : topic.substr(slash + 1);
}
// The last levels of the topics that steer the service instead of carrying data.
inline constexpr std::array<std::string_view, 4> ControlLevels{PersistirDadosBrutos, last_level(ReloadIgnoreListTopic),
                                                               last_level(IsAliveTopic), Batimento};

// "/IoT/+/<kind>": the filter of one kind for every sensor.
std::string every_sensor(std::string_view kind);
// "/IoT/<sensor>/<kind>".
std::string of_sensor(std::string_view sensor, std::string_view kind);
// The data kinds whose filters stand for every sensor, H1 aside (DADOS and D1 are subscribed per switched-on sensor
// by the persistence thread).
inline constexpr std::array<std::string_view, 5> StandingDataKinds{Alarme, Mensagem, C1, Horimetro, DadosPlus};
// What an instance alone subscribes at each connection: the switch, the standing data kinds, H1 and the ignore
// list's reload (is-alive requests and the heartbeat come on filters of their own).
std::vector<std::string> standing_filters();
// "/IoT/DADOSBRUTOS/<client id>/BATIMENTO", the client id made one topic level.
std::string heartbeat_topic(std::string_view client_id);

// What a topic level may not hold: the separator '/', the wildcards '+' and '#', and control characters.
bool allowed_in_level(char c) noexcept;
// A whole level a name can be used as: not empty, well-formed UTF-8, every character allowed.
bool valid_level(std::string_view level) noexcept;
// The text with every character a level may not hold replaced by '_'.
std::string as_level(std::string_view text);

}  // namespace topics
}  // namespace dadosbrutos
