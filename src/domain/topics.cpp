/*
 * Builds the service's topic strings from the /IoT/ root, and checks or repairs single topic
 * levels. every_sensor and standing_filters reuse of_sensor with the '+' wildcard as the sensor
 * level. heartbeat_topic runs the client id through as_level so that it stays one level.
 */
#include "domain/topics.h"

#include <algorithm>

#include "platform/utf8.h"

namespace dadosbrutos::topics {

namespace {
constexpr std::string_view Root = "/IoT/";
}

std::string every_sensor(std::string_view kind) { return of_sensor("+", kind); }

std::string of_sensor(std::string_view sensor, std::string_view kind) {
    std::string topic;
    // The exact final length (root, sensor, one slash, kind), so the appends below do not
    // reallocate.
    topic.reserve(Root.size() + sensor.size() + 1 + kind.size());
    topic.append(Root).append(sensor).append("/").append(kind);
    return topic;
}

std::vector<std::string> standing_filters() {
    std::vector<std::string> filters;
    // Seven kinds give seven "/IoT/+/<kind>" filters; with the reload topic the list holds eight.
    for (const auto kind : {PersistirDadosBrutos, Alarme, Mensagem, H1, C1, Horimetro, DadosPlus})
        filters.push_back(every_sensor(kind));
    filters.emplace_back(ReloadIgnoreListTopic);
    return filters;
}

std::string heartbeat_topic(std::string_view client_id) {
    std::string topic(Root);
    topic.append("DADOSBRUTOS/").append(as_level(client_id)).append("/").append(Batimento);
    return topic;
}

bool allowed_in_level(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    // Rejects '/', '+', '#', bytes below 0x20 and DEL, but lets bytes 0x80 and up through, so
    // multibyte UTF-8 survives; valid_level checks the encoding separately.
    return c != '/' && c != '+' && c != '#' && u >= 0x20 && u != 0x7f;
}

bool valid_level(std::string_view level) noexcept {
    return !level.empty() && platform::is_valid_utf8(level) &&
           std::all_of(level.begin(), level.end(), allowed_in_level);
}

std::string as_level(std::string_view text) {
    std::string level(text);
    // Byte by byte, with no change in length: "a/b+c" becomes "a_b_c".
    std::replace_if(level.begin(), level.end(), [](char c) { return !allowed_in_level(c); }, '_');
    return level;
}

}  // namespace dadosbrutos::topics
