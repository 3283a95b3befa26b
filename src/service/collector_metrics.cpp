/*
 * Counts each received message by the kind its topic's last level names, and stamps that kind's
 * last arrival on a coarse monotonic clock. The constructor registers everything in the default
 * registry: two plain counters, one counter per kind, and one callback gauge per kind. Each gauge
 * reads the kind's stamp only when the registry is scraped, so the message path does one increment
 * and one relaxed store. collector() builds the single instance on first use.
 */
#include "service/collector_metrics.h"

#include <time.h>

#include <string>

namespace dadosbrutos {

namespace {

// Index i must name message_kind value i, because kind_of_topic and the constructor turn positions
// into kinds and labels; the last two serve only as labels.
constexpr std::array<std::string_view, message_kind_count> kKindNames{
    "H1", "C1", "D1", "HORIMETRO", "DADOS", "DADOSPLUS", "ALARME", "MENSAGEM", "controle", "outro"};

// Milliseconds of a clock that costs a few nanoseconds to read (a few milliseconds coarse: enough for "seconds
// since the last message").
std::int64_t coarse_ms() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    // Example: 12 s and 345678901 ns give 12345 ms.
    return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace

message_kind kind_of_topic(std::string_view topic) noexcept {
    const auto slash = topic.rfind('/');
    // A topic without a slash is matched whole; "/IoT/ABC123/H1" gives "H1".
    const std::string_view last = slash == std::string_view::npos ? topic : topic.substr(slash + 1);
    // Only the data kinds before controle are matched by name; the control topics have their own
    // names below.
    for (std::size_t i = 0; i < static_cast<std::size_t>(message_kind::controle); ++i)
        if (last == kKindNames[i]) return static_cast<message_kind>(i);
    if (last == "PERSISTIRDADOSBRUTOS" || last == "RELOAD_IGNORE_LIST" || last == "ISALIVE")
        return message_kind::controle;
    return message_kind::outro;
}

collector_metrics::collector_metrics()
    : reconnections(metrics::default_registry().add_counter(
          "dadosbrutos_reconexoes_total", "Conexões com o broker MQTT estabelecidas depois da primeira.")),
      restarts(metrics::default_registry().add_counter(
          "dadosbrutos_reinicios_total", "Reinícios do serviço pedidos por perda do broker.")) {
    auto& reg = metrics::default_registry();
    auto& received = reg.add_counter_family("dadosbrutos_mensagens_recebidas_total",
                                            "Mensagens recebidas do broker, por tipo (último nível do tópico).",
                                            {"tipo"});
    auto& since = reg.add_callback_gauge_family("dadosbrutos_segundos_desde_ultima_mensagem",
                                                "Segundos desde a última mensagem de cada tipo (-1: nenhuma ainda).",
                                                {"tipo"});
    for (std::size_t i = 0; i < message_kind_count; ++i) {
        received_[i] = &received.add({kKindNames[i]});
        since.add({kKindNames[i]}, [this, i] {
            const std::int64_t last = last_ms_[i].load(std::memory_order_relaxed);
            // No stamp yet reads -1; a stamp of 1000 ms read at 3500 ms gives 2.5 seconds.
            return last == 0 ? -1.0 : static_cast<double>(coarse_ms() - last) / 1000.0;
        });
    }
    metrics::register_process_metrics(reg);
}

void collector_metrics::on_message(std::string_view topic) noexcept {
    const auto k = static_cast<std::size_t>(kind_of_topic(topic));
    // Each received_ entry was set in the constructor, so no kind has a null counter.
    received_[k]->inc();
    last_ms_[k].store(coarse_ms(), std::memory_order_relaxed);
}

collector_metrics& collector() {
    static collector_metrics instance;  // lives as long as the registry it registered in
    return instance;
}

}  // namespace dadosbrutos
