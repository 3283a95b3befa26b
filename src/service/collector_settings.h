#pragma once
// collector_settings: everything the service is told, in one struct. Two sources: config/conf.json (the broker
// and the database, written by the plant's configuration tool and loaded into its form data) and the INI file's
// section Geral (config/TCncDadosBruto.ini). read_settings is the only code that names an INI key; each default
// is the one of the option struct that takes the value, so it is stated once.
//
// The package reads its settings when it is made and again at each start; the units below get option structs and
// never read the INI file themselves.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/spool.h"
#include "persistence/uThPersDadosBrutos.h"
#include "platform/mqtt_client.h"
#include "platform/pg_connection.h"
#include "service/machine_registry.h"
#include "service/metrics_server.h"
#include "service/uBasePacoteMqtt.h"

namespace dadosbrutos {

class TConfigIni;
class TMQTTCfgFormData;
class TDBCfgFormData;

struct collector_settings {
    // conf.json's mqtt section (an empty client_id becomes "TarvoDadosBrutos-<computer>"); CertificadoCA,
    // TLSInseguro, SessaoPersistente, MaxBytesMensagem. The will and the group's client id tag are the package's.
    platform::mqtt_client::settings mqtt;
    // conf.json's database section.
    platform::pg_params database;
    // PastaSpool (relative to the base folder), MaxSpoolMB, SincronizacaoMs; nothing when MaxSpoolMB is 0 or less
    // (rows live in memory only).
    std::optional<spool::options> journal;
    // ConfirmarAposSincronizar: a QoS 1 message is acknowledged once its rows are synced to the spool's disk (they
    // survive a power loss), not once they are in the kernel (they survive the death of the process).
    bool ack_after_sync = false;
    // MaxLinhasRetidas, EsperaGravacaoMs. The journal and the change filter are the package's to set.
    TThPersDadosBrutos::options persistence;
    // GrupoCompartilhado: empty for an instance alone.
    std::string group;
    // IntervaloBatimento (at least 1 s), ComandoReinicio.
    TBasePacoteMqtt::options connection;
    // EnderecoMetricas, PortaMetricas (0 turns the endpoint off).
    metrics_endpoint metrics;
    // PortaTela, the operator page's port in cfg mode (0 lets the system choose; outside 0 to 65535 the default).
    int page_port = 8790;
    // MinutosSilencio: minutes, decimals allowed ("0.5" or "0,5"); how long a machine heard may say nothing before
    // the machines view marks it quiet. Anything else, or not above zero, is the default.
    std::chrono::seconds machine_silence = machine_registry::default_silence;
};

// Reads the settings: the form data as conf.json last loaded them, the INI file as it is now. base is the base
// folder that relative paths start from.
collector_settings read_settings(const TConfigIni& ini, const TMQTTCfgFormData& mqtt, const TDBCfgFormData& database,
                                 const std::filesystem::path& base);

// Minutes as the INI file writes them, decimals allowed with a point or a comma, in whole seconds (at least one);
// fallback for anything else (signs, exponents, words) or a value not above zero.
std::chrono::seconds minutes_from_text(std::string_view text, std::chrono::seconds fallback);

}  // namespace dadosbrutos
