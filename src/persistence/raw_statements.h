#pragma once
// Statement texts and row encodings of the persistence thread's drains. Every value goes in as a literal that is
// safe whatever the server's standard_conforming_strings (E'...'), as COPY text or inside an array parameter;
// nothing here touches the database. Pure functions, safe from any thread, except stamp_cache (one per thread).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dadosbrutos::raw_statements {

// The history tables; a kind's value indexes per-kind tables, so dados stays last.
enum class history_kind : std::uint8_t { h1, c1, d1, horimetro, dados };
inline constexpr std::size_t history_kind_count = static_cast<std::size_t>(history_kind::dados) + 1;

struct history_table {
    std::string_view table;          // "h1"
    std::string_view columns;        // "data, sensor, valor"
    std::string_view insert_prefix;  // "insert into h1 (data, sensor, valor) values "
    bool has_tag;                    // dados carries a tag column
};
const history_table& table_of(history_kind kind);

// "(E'stamp', E'sensor', [E'tag', ]E'value')": one row of the multi-row insert.
void append_row_values(std::string& out, const history_table& table, std::string_view stamp,
                       std::string_view sensor, std::string_view tag, std::string_view value);
// The whole insert of one row: prefix, row, ";". The text that is sent (and logged) when rows go one by one.
std::string history_insert(const history_table& table, std::string_view stamp, std::string_view sensor,
                           std::string_view tag, std::string_view value);
// One line of COPY text format for the table's columns, in the column order of `columns`.
void append_copy_row(std::string& out, const history_table& table, std::string_view stamp,
                     std::string_view sensor, std::string_view tag, std::string_view value);

// Last values carry their receive time (`stamp`, a timestamptz text: see utc_timestamp) into the timestamp column,
// and a row only takes a value at least as new as its own: a replayed or late value never replaces a newer one.
// The time stamp moves only when the value changes. Every statement sends and compares it as timestamptz, so a
// `timestamp without time zone` column gets the local time of the session's zone, as current_timestamp would.

// The last-values upsert of one sensor and tag (a single statement; the text begins with a blank). Sent alone to
// isolate a value the server refuses, and logged as sent.
std::string upsert_last_value(std::string_view sensor, std::string_view tag, std::string_view value,
                              std::string_view stamp);
// The same upsert for many values in one statement: $1 sensors, $2 tags, $3 values, $4 receive times, arrays as
// last_values_batch builds them. A sensor and tag pair may appear once only: the server updates a row once per
// statement. Rows are written in array order.
inline constexpr std::string_view last_values_upsert =
    "insert into resumo_ultimosvalores (sensorid, tagmtconnect_id, valor, timestamp, tagmtconnect_descricao) "
    "select v.sensorid, v.tag, v.valor, v.stamp, (select ttagmtconnect.ttagmtconnect_descricao from ttagmtconnect "
    "where ttagmtconnect.ttagmtconnect_id = v.tag) "
    "from unnest($1::text[], $2::text[], $3::text[], $4::timestamptz[]) as v (sensorid, tag, valor, stamp) "
    "on conflict (sensorid, tagmtconnect_id) do update set valor = excluded.valor, "
    "tagmtconnect_descricao = excluded.tagmtconnect_descricao, "
    "timestamp = case when resumo_ultimosvalores.valor <> excluded.valor then excluded.timestamp "
    "else resumo_ultimosvalores.timestamp end "
    "where resumo_ultimosvalores.timestamp <= excluded.timestamp";

// The array parameters of last_values_upsert, as array texts ({"a","b"}). Reused from drain to drain: clear()
// keeps the buffers.
class last_values_batch {
public:
    last_values_batch() { clear(); }
    void clear();
    void add(std::string_view sensor, std::string_view tag, std::string_view value, std::int64_t stamp_us);
    std::size_t size() const noexcept { return size_; }
    // $1..$4; valid until the batch changes.
    std::array<std::optional<std::string_view>, 4> params() const noexcept;
    // Empties the batch, and frees buffers that a burst grew past `bytes`.
    void release_spare(std::size_t bytes);

private:
    std::array<std::string, 4> arrays_;
    std::size_t size_ = 0;
    std::int64_t stamp_seconds_ = INT64_MIN;  // rows come in runs of the same second: its text is kept
    std::string stamp_text_;
};

// The two updates that set tag `tag` of the sensor to `value` and blank its other tags (two statements, one text),
// each row only when its own time stamp is not newer than `stamp`.
std::string blank_last_values(std::string_view sensor, std::string_view tag, std::string_view value,
                              std::string_view stamp);
// The tag ids that the last-values table holds for a sensor.
std::string reload_tags_query(std::string_view sensor);

// Alarm and message rows: $1 the receive time (see utc_timestamp), $2 sensor, $3 text, $4 kind.
inline constexpr std::string_view alarm_insert =
    "insert into talarme (talarme_data, tsensor_id, talarme_desc, talarme_tipo) values ($1::timestamptz, $2, $3, $4)";

// Where the spool stands per queue, written in the same transaction as the queue's rows (sql/spool.sql): a replay
// after a crash skips what was committed. $1 the spool's id; $2 the queue; $3 its last committed sequence number.
inline constexpr std::string_view spool_positions_query =
    "select fila, seq from dadosbrutos_spool_posicao where spool_id = $1";
inline constexpr std::string_view spool_position_upsert =
    "insert into dadosbrutos_spool_posicao (spool_id, fila, seq) values ($1, $2::smallint, $3::bigint) "
    "on conflict (spool_id, fila) do update set seq = greatest(dadosbrutos_spool_posicao.seq, excluded.seq)";

// "yyyy-mm-dd hh:nn:ss" of a count of seconds since the epoch, in local time.
void append_local_stamp(std::string& out, std::int64_t seconds);
// "yyyy-mm-dd hh:nn:ss.uuuuuu+00" of microseconds since the epoch (UTC, read as timestamptz).
std::string utc_timestamp(std::int64_t micros);
void append_utc_timestamp(std::string& out, std::int64_t micros);

// Formats the local stamp once per distinct second: drained rows come in runs of the same second.
class stamp_cache {
public:
    std::string_view local(std::int64_t seconds);

private:
    std::int64_t seconds_ = INT64_MIN;
    std::string text_;
};

// The first n characters (UTF-8 code points, never a broken sequence) of a text.
std::string_view first_chars(std::string_view text, std::size_t n);

// A DADOS value that is not stored: a tag beginning with "_" or the value "-1".
bool ignorarValor(std::string_view pTag, std::string_view pValor);

}  // namespace dadosbrutos::raw_statements
