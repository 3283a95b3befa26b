/*
 * Builds collector_settings from two sources: the broker and database form data loaded from
 * conf.json, and the INI keys. Each reader starts from a default-built option struct and passes
 * that field's value as the INI default, so a missing key leaves the struct's default in place.
 * Values that would break the service are clamped or refused: timeouts and intervals are held to
 * at least a floor, the spool turns off at zero megabytes, and the page port must fall in range.
 * minutes_from_text parses the only free-text number, MinutosSilencio.
 */
#include "service/collector_settings.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "config/uConfigIni.h"
#include "config/uDBCfgFormData.h"
#include "config/uMQTTCfgFormData.h"
#include "platform/paths.h"

namespace dadosbrutos {

namespace {

platform::mqtt_client::settings read_mqtt(const TConfigIni& ini, const TMQTTCfgFormData& conf) {
    platform::mqtt_client::settings s;
    s.host = conf.brokerHostname;
    s.port = conf.port;
    s.username = conf.username;
    s.password = conf.password;
    s.use_ssl = conf.useSSL;
    s.ca_file = ini.ReadString("CertificadoCA", s.ca_file);
    s.tls_insecure = ini.ReadBool("TLSInseguro", s.tls_insecure);
    // The broker keeps the session (and, when set to queue, what arrives) while the process restarts.
    s.persistent_session = ini.ReadBool("SessaoPersistente", s.persistent_session);
    // A larger payload is refused whole; at least 1 KB so that no setting refuses every ordinary message.
    s.max_message_bytes = static_cast<std::size_t>(std::max(
        1024, ini.ReadInteger("MaxBytesMensagem", static_cast<std::int32_t>(s.max_message_bytes))));
    s.client_id = conf.clientID.empty() ? "TarvoDadosBrutos-" + platform::computer_name() : conf.clientID;
    return s;
}

platform::pg_params read_database(const TConfigIni& ini, const TDBCfgFormData& conf) {
    platform::pg_params p;
    p.host = conf.server;
    p.port = conf.port;
    p.user = conf.username;
    p.password = conf.password;
    p.database = conf.database;
    // TLS to the database, as libpq names it (sslmode verify-full, root certificate, client certificate and key);
    // empty leaves libpq's environment and defaults in charge.
    p.ssl_mode = ini.ReadString("ModoTLSBanco", p.ssl_mode);
    p.ssl_root_cert = ini.ReadString("CertificadoCABanco", p.ssl_root_cert);
    p.ssl_cert = ini.ReadString("CertificadoClienteBanco", p.ssl_cert);
    p.ssl_key = ini.ReadString("ChaveClienteBanco", p.ssl_key);
    // The default is offered to the INI reader in whole seconds, and anything below 1 s becomes 1
    // s; for example TempoRespostaBancoS=0 gives 1 s.
    const auto response_s = std::chrono::duration_cast<std::chrono::seconds>(p.response_timeout).count();
    p.response_timeout = std::chrono::seconds(
        std::max(1, ini.ReadInteger("TempoRespostaBancoS", static_cast<std::int32_t>(response_s))));
    return p;
}

std::optional<spool::options> read_spool(const TConfigIni& ini, const std::filesystem::path& base) {
    spool::options o;
    // The default in whole megabytes (max_bytes shifted right by 20 bits, truncated).
    const int maxMB = ini.ReadInteger("MaxSpoolMB", static_cast<std::int32_t>(o.max_bytes >> 20));
    if (maxMB <= 0) return std::nullopt;  // turned off: rows live in memory only, as before the spool
    std::filesystem::path folder = ini.ReadString("PastaSpool", "");
    if (folder.empty()) folder = "spool";
    o.folder = folder.is_absolute() ? folder : base / folder;
    // Back to bytes: 64 MB becomes 67108864.
    o.max_bytes = static_cast<std::uint64_t>(maxMB) << 20;
    // A segment is at most an eighth of the whole spool but never under 1 MiB, and never above the
    // default. For example, 16 MB allows segments of 2 MiB at most.
    o.segment_bytes = std::min(o.segment_bytes, std::max<std::uint64_t>(o.max_bytes / 8, 1 << 20));
    // A negative interval becomes 0.
    o.sync_interval = std::chrono::milliseconds(
        std::max(0, ini.ReadInteger("SincronizacaoMs", static_cast<std::int32_t>(o.sync_interval.count()))));
    return o;
}

TThPersDadosBrutos::options read_persistence(const TConfigIni& ini) {
    TThPersDadosBrutos::options o;
    o.max_retained_rows =
        static_cast<std::size_t>(ini.ReadInteger("MaxLinhasRetidas", static_cast<std::int32_t>(o.max_retained_rows)));
    o.stop_flush_bound = std::chrono::milliseconds(
        ini.ReadInteger("EsperaGravacaoMs", static_cast<std::int32_t>(o.stop_flush_bound.count())));
    return o;
}

TBasePacoteMqtt::options read_connection(const TConfigIni& ini) {
    TBasePacoteMqtt::options o;
    // At least one second between heartbeats.
    o.heartbeat = std::chrono::seconds(
        std::max(1, ini.ReadInteger("IntervaloBatimento", static_cast<std::int32_t>(o.heartbeat.count()))));
    o.restart_command = ini.ReadString("ComandoReinicio", o.restart_command);
    return o;
}

}  // namespace

collector_settings read_settings(const TConfigIni& ini, const TMQTTCfgFormData& mqtt, const TDBCfgFormData& database,
                                 const std::filesystem::path& base) {
    collector_settings s;
    s.mqtt = read_mqtt(ini, mqtt);
    s.database = read_database(ini, database);
    s.journal = read_spool(ini, base);
    s.ack_after_sync = ini.ReadBool("ConfirmarAposSincronizar", s.ack_after_sync);
    s.persistence = read_persistence(ini);
    s.group = ini.ReadString("GrupoCompartilhado", s.group);
    s.connection = read_connection(ini);
    s.metrics.address = ini.ReadString("EnderecoMetricas", s.metrics.address);
    s.metrics.port = ini.ReadInteger("PortaMetricas", s.metrics.port);
    const int page = ini.ReadInteger("PortaTela", s.page_port);
    // Outside 0 to 65535 the default 8790 stays.
    if (page >= 0 && page <= 65535) s.page_port = page;
    // An absent key reads as the empty string, which minutes_from_text answers with the fallback.
    s.machine_silence = minutes_from_text(ini.ReadString("MinutosSilencio", ""), s.machine_silence);
    return s;
}

std::chrono::seconds minutes_from_text(std::string_view text, std::chrono::seconds fallback) {
    std::string t(text);
    // "0,5" and "0.5" parse alike.
    std::replace(t.begin(), t.end(), ',', '.');
    const auto first = t.find_first_not_of(" \t");
    if (first == std::string::npos) return fallback;
    // Trims spaces and tabs at both ends; text that is all blanks has already returned the
    // fallback.
    t = t.substr(first, t.find_last_not_of(" \t") - first + 1);
    // Plain decimals only: no exponent, sign, hexadecimal or words.
    if (t.find_first_not_of("0123456789.") != std::string::npos || std::count(t.begin(), t.end(), '.') > 1)
        return fallback;
    const double minutes = std::strtod(t.c_str(), nullptr);
    // Catches "0" and "." (strtod reads 0 for both) and values above a million minutes.
    if (!(minutes > 0) || minutes > 1e6) return fallback;
    // Example: "0.5" gives 30 s, and "0.001" gives 0.06 s, which rounds to 0 and is then raised to
    // 1 s.
    return std::chrono::seconds(std::max<long long>(1, std::llround(minutes * 60)));
}

}  // namespace dadosbrutos
