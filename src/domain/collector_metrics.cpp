/*
 * Registers the collector's metrics in the process registry. The plain counters and gauges are
 * created in the initializer list. The labelled families come next, and their children are looked
 * up once and kept as pointers in arrays indexed by the enums, so counting on the message path is
 * an array index and an increment. kind_of_topic maps a topic's last level to a message_kind.
 * on_message counts it, and tick(), which each scrape of the seconds-since gauges runs, turns
 * count changes into timestamps. The totals and snapshot() sum the same arrays, and collector()
 * creates the single instance on first use.
 */
#include "domain/collector_metrics.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "domain/topics.h"

namespace dadosbrutos {

namespace {

// The label of each kind: the data kinds by their topic level, then the two groups of the rest.
constexpr std::array<std::string_view, message_kind_count> kKindNames = [] {
    // Slot i takes DataKinds[i], the same index that kind_of_topic turns into message_kind i, so a
    // kind's label and its counting agree. controle and outro then overwrite the two slots after
    // the data kinds.
    std::array<std::string_view, message_kind_count> names{};
    std::copy(topics::DataKinds.begin(), topics::DataKinds.end(), names.begin());
    names[static_cast<std::size_t>(message_kind::controle)] = "controle";
    names[static_cast<std::size_t>(message_kind::outro)] = "outro";
    return names;
}();
// Guarantees the topic list fills exactly the data kinds, so the copy above neither writes past
// them nor leaves a data kind without a name.
static_assert(topics::DataKinds.size() == data_kind_count);

// Indexed by stored_table, so the order follows that enum. The labels are table names rather than
// enum names: ultimos_valores is labelled resumo_ultimosvalores, and alarme is labelled talarme.
constexpr std::array<std::string_view, stored_table_count> kTableNames{
    "h1", "c1", "d1", "horimetro", "dados", "resumo_ultimosvalores", "talarme"};

// Indexed by discard_reason value, in the enum's order, with one label per reason.
constexpr std::array<std::string_view, discard_reason_count> kReasonNames{
    "desligado",  "ignorado", "inalterado",    "substituido",    "vazio",          "payload_invalido",
    "nao_tratado", "sem_cadeia", "erro_dados", "nulo_recusado", "spool_ilegivel", "limite_memoria",
    "interrompido", "payload_grande", "limite_sensores"};

constexpr std::array<std::string_view, sensor_map_count> kMapNames{"persistencia", "ultimos_valores", "resumo_h1"};

// Milliseconds of a clock that costs a few nanoseconds to read (a few milliseconds coarse: enough for "seconds
// since the last message").
std::int64_t coarse_ms() noexcept {
    // The monotonic clock does not jump when the wall clock is set. It is read only in tick() and
    // in the scrape callbacks, never on the message path.
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    // For example, tv_sec 12 and tv_nsec 345'678'901 give 12'345 ms. A kind whose stamp is still 0
    // means "no message yet", which a real reading after boot does not produce.
    return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace

// The data kinds are tried first, by their position in DataKinds, and the control levels after
// them. Any other last level becomes outro.
message_kind kind_of_topic(std::string_view topic) noexcept {
    const std::string_view last = topics::last_level(topic);
    for (std::size_t i = 0; i < topics::DataKinds.size(); ++i)
        if (last == topics::DataKinds[i]) return static_cast<message_kind>(i);
    for (const auto control : topics::ControlLevels)
        if (last == control) return message_kind::controle;
    return message_kind::outro;
}

// The rule relies on the enum's order: the five reasons up to and including vazio form the
// intended group, and every reason declared after vazio counts as unintended.
bool intended(discard_reason r) noexcept { return r <= discard_reason::vazio; }

collector_metrics::collector_metrics()
    : reconnections(metrics::default_registry().add_counter(
          "dadosbrutos_reconexoes_total", "Conexões com o broker MQTT estabelecidas depois da primeira.")),
      restarts(metrics::default_registry().add_counter("dadosbrutos_reinicios_total",
                                                       "Reinícios do serviço pedidos por perda do broker.")),
      watchdog_recoveries(metrics::default_registry().add_counter(
          "dadosbrutos_recuperacoes_watchdog_total",
          "Assinaturas refeitas ou conexões refeitas porque o batimento do próprio serviço não voltou.")),
      recovered(metrics::default_registry().add_counter(
          "dadosbrutos_itens_recuperados_spool_total", "Itens deixados no spool por um processo anterior.")),
      summaries_published(metrics::default_registry().add_counter("dadosbrutos_resumos_publicados_total",
                                                                  "Resumos de estado de máquina publicados.")),
      summaries_stored(metrics::default_registry().add_counter("dadosbrutos_resumos_gravados_total",
                                                               "Resumos de estado de máquina gravados em disco com o broker fora (enviados na próxima conexão).")),
      redeliveries(metrics::default_registry().add_counter(
          "dadosbrutos_reentregas_descartadas_total",
          "Mensagens que o broker reenviou (DUP) e que já tinham sido recebidas: descartadas.")),
      resends_taken(metrics::default_registry().add_counter(
          "dadosbrutos_reenvios_gravados_total",
          "Mensagens que o broker reenviou (DUP) sem que constassem entre as recebidas: gravadas (duas vezes quando o "
          "broker as reenvia com outro identificador).")),
      early_acks(metrics::default_registry().add_counter(
          "dadosbrutos_confirmacoes_antecipadas_total",
          "Mensagens QoS 1 confirmadas ao broker antes de o spool ter gravado suas linhas (numa parada com o disco "
          "travado).")),
      unjournaled(metrics::default_registry().add_counter(
          "dadosbrutos_mensagens_fora_da_entrada_total",
          "Mensagens QoS 0 sem lugar no registro de entrada (o spool não gravava a tempo): expostas a uma parada "
          "brusca até o spool gravá-las.")),
      resumed(metrics::default_registry().add_counter(
          "dadosbrutos_mensagens_retomadas_total",
          "Mensagens QoS 0 lidas por um processo anterior e ainda não gravadas no spool, entregues de novo na "
          "partida.")),
      commits_held(metrics::default_registry().add_counter(
          "dadosbrutos_esperas_spool_esgotadas_total",
          "Segundos em que a gravação no banco esperou o disco do spool (nenhuma linha é gravada no banco antes da "
          "sua cópia no spool).")),
      pending(metrics::default_registry().add_gauge(
          "dadosbrutos_itens_pendentes", "Itens aceitos e ainda não gravados nem descartados (memória e spool).")),
      pending_memory(metrics::default_registry().add_gauge("dadosbrutos_itens_em_memoria",
                                                           "Itens pendentes mantidos em memória.")),
      spool_records(metrics::default_registry().add_gauge("dadosbrutos_spool_registros",
                                                          "Registros do spool ainda não liberados.")),
      spool_bytes(metrics::default_registry().add_gauge("dadosbrutos_spool_bytes", "Tamanho do spool em disco.")),
      spool_behind(metrics::default_registry().add_gauge(
          "dadosbrutos_spool_atrasado",
          "1 enquanto linhas esperam o disco do spool para serem gravadas no banco (disco lento ou parado).")),
      broker_connected(metrics::default_registry().add_gauge("dadosbrutos_broker_conectado",
                                                             "1 enquanto conectado ao broker MQTT.")),
      database_connected(metrics::default_registry().add_gauge(
          "dadosbrutos_banco_conectado", "1 enquanto a thread de persistência alcança o banco de dados.")),
      machines_known(metrics::default_registry().add_gauge(
          "dadosbrutos_maquinas_conhecidas",
          "Máquinas na aba Máquinas: ouvidas desde o início, de hardware e com persistência ligada.")),
      machines_quiet(metrics::default_registry().add_gauge(
          "dadosbrutos_maquinas_silenciosas",
          "Máquinas ouvidas que estão sem mensagens há mais de MinutosSilencio.")) {
    // Each family child is fetched here once and its pointer stored, so later counting needs no
    // label lookup and no lock.
    auto& reg = metrics::default_registry();
    auto& received = reg.add_counter_family("dadosbrutos_mensagens_recebidas_total",
                                            "Mensagens recebidas do broker, por tipo (último nível do tópico).",
                                            {"tipo"});
    auto& since = reg.add_callback_gauge_family("dadosbrutos_segundos_desde_ultima_mensagem",
                                                "Segundos desde a última mensagem de cada tipo (-1: nenhuma ainda).",
                                                {"tipo"});
    for (std::size_t i = 0; i < message_kind_count; ++i) {
        received_[i] = &received.add({kKindNames[i]});
        // Every scrape runs tick() first, so the age reflects the counts up to that scrape. The
        // callback captures this, so the registry calls back into the instance that collector()
        // keeps for the process's life.
        since.add({kKindNames[i]}, [this, i] {
            tick();
            std::lock_guard lock(tick_mutex_);
            const std::int64_t last = last_ms_[i];
            // A stamp of 0 means the kind was never seen and is reported as -1. Otherwise the age
            // is now minus the stamp: stamped at 5'000 ms and read at 7'500 ms gives 2.5 s. A
            // stamp marks the first tick that saw the count move, not the message itself, so the
            // age can be short by up to one tick interval.
            return last == 0 ? -1.0 : static_cast<double>(coarse_ms() - last) / 1000.0;
        });
    }
    auto& written = reg.add_counter_family("dadosbrutos_linhas_gravadas_total", "Linhas gravadas, por tabela.",
                                           {"tabela"});
    // Duration bounds run from 0.5 ms to 10 s. The row-count bounds below are powers of ten up to
    // 100'000, one series per table.
    auto& seconds = reg.add_histogram_family(
        "dadosbrutos_gravacao_duracao_segundos", "Duração de cada gravação de uma tabela.", {"tabela"},
        {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10});
    auto& rows = reg.add_histogram_family("dadosbrutos_gravacao_linhas", "Linhas de cada gravação de uma tabela.",
                                          {"tabela"}, {1, 10, 100, 1'000, 10'000, 100'000});
    for (std::size_t i = 0; i < stored_table_count; ++i) {
        written_[i] = &written.add({kTableNames[i]});
        drain_seconds_[i] = &seconds.add({kTableNames[i]});
        drain_rows_[i] = &rows.add({kTableNames[i]});
    }
    auto& discarded = reg.add_counter_family("dadosbrutos_descartados_total",
                                             "Mensagens ou itens não gravados, por motivo; intencional=\"true\" "
                                             "quando por configuração ou projeto.",
                                             {"motivo", "intencional"});
    // The intencional label is fixed per reason when it is registered, from intended(), so each
    // reason has exactly one child.
    for (std::size_t i = 0; i < discard_reason_count; ++i)
        discarded_[i] = &discarded.add({kReasonNames[i], intended(static_cast<discard_reason>(i)) ? "true" : "false"});
    auto& refused = reg.add_counter_family("dadosbrutos_sensores_recusados_total",
                                           "Sensores novos recusados por um mapa por sensor no seu limite.", {"mapa"});
    for (std::size_t i = 0; i < sensor_map_count; ++i) sensors_refused_[i] = &refused.add({kMapNames[i]});
    // The system clock is used because spool_oldest stores microseconds since the epoch. If the
    // wall clock is set back below the stamp, the negative age is clamped to 0. Example: oldest
    // 1'000'000'000 µs and now 1'002'500'000 µs give 2.5 s.
    reg.add_callback_gauge("dadosbrutos_spool_idade_mais_antiga_segundos",
                           "Idade do registro mais antigo do spool ainda não liberado (0: nenhum).", [this] {
                               const std::int64_t oldest = spool_oldest_us_.load(std::memory_order_relaxed);
                               if (oldest == 0) return 0.0;
                               const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch());
                               const double age = static_cast<double>(now.count() - oldest) / 1e6;
                               return age > 0 ? age : 0.0;
                           });
    metrics::register_process_metrics(reg);
}

message_kind collector_metrics::on_message(std::string_view topic) noexcept {
    const message_kind kind = kind_of_topic(topic);
    // The kind is returned even when counting is off; only the increment is skipped.
    if (!counting_) return kind;
    received_[static_cast<std::size_t>(kind)]->inc();
    return kind;
}

// Stamping here, by comparing each counter with its value at the last tick, keeps the clock off
// the message path. Any number of messages since the last tick gives one stamp at the current
// time. A kind never counted, for example while counting is off, is never stamped.
void collector_metrics::tick() noexcept {
    std::lock_guard lock(tick_mutex_);
    const std::int64_t now = coarse_ms();
    for (std::size_t i = 0; i < message_kind_count; ++i) {
        const std::uint64_t n = received_[i]->value();
        if (n == seen_[i]) continue;
        seen_[i] = n;
        last_ms_[i] = now;
    }
}

// Only the histograms are fed here. The written counts and pending move in written(), so a drain
// does not change the accounting.
void collector_metrics::drained(stored_table t, double seconds, std::size_t rows) noexcept {
    if (!counting_) return;
    const auto i = static_cast<std::size_t>(t);
    drain_seconds_[i]->observe(seconds);
    drain_rows_[i]->observe(static_cast<double>(rows));
}

// Only indices below data_kind_count are summed, so controle and outro messages stay out of the
// identity received + recovered = written + discarded + pending.
std::uint64_t collector_metrics::received_total() const noexcept {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < data_kind_count; ++i) n += received_[i]->value();
    return n;
}

std::uint64_t collector_metrics::written_total() const noexcept {
    std::uint64_t n = 0;
    for (const auto* c : written_) n += c->value();
    return n;
}

std::uint64_t collector_metrics::discarded_total() const noexcept {
    std::uint64_t n = 0;
    for (const auto* c : discarded_) n += c->value();
    return n;
}

// Each value is read separately, so while other threads count, the fields can come from slightly
// different moments, and the identity can be off by the items that are in flight.
flow_snapshot collector_metrics::snapshot() const noexcept {
    flow_snapshot s;
    s.received = received_total();
    s.written = written_total();
    s.discarded = discarded_total();
    s.pending = pending.value();
    s.pending_memory = pending_memory.value();
    s.spool_records = spool_records.value();
    // These gauges are set to 1 or 0, and any non-zero value reads as connected.
    s.broker_connected = broker_connected.value() != 0;
    s.database_connected = database_connected.value() != 0;
    return s;
}

// The first call, from any thread, constructs the instance and so registers every metric above.
// Later calls return the same object.
collector_metrics& collector() {
    static collector_metrics instance;  // lives as long as the registry it registered in
    return instance;
}

}  // namespace dadosbrutos
