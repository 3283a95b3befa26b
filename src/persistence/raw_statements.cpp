/*
 * Builds the SQL texts, COPY lines and array parameters that the persistence drains send, and the
 * time stamp texts inside them. Receive times are split into whole seconds (rounded down) and
 * microseconds, formatted through gmtime_r or localtime_r, and given "+00" in UTC.
 * last_values_batch and stamp_cache keep the text of the last second they formatted, and the batch
 * leaves its four array texts closed after every add, so params() can hand them out at any moment.
 */
#include "persistence/raw_statements.h"

#include <array>
#include <ctime>

#include "platform/pg_connection.h"

namespace dadosbrutos::raw_statements {

namespace {

using platform::sql_literal;

// Indexed by history_kind's value, so the rows follow the enum's order; only dados has the tag
// column.
constexpr std::array<history_table, history_kind_count> tables{{
    {"h1", "data, sensor, valor", "insert into h1 (data, sensor, valor) values ", false},
    {"c1", "data, sensor, valor", "insert into c1 (data, sensor, valor) values ", false},
    {"d1", "data, sensor, valor", "insert into d1 (data, sensor, valor) values ", false},
    {"horimetro", "data, sensor, valor", "insert into horimetro (data, sensor, valor) values ", false},
    {"dados", "data, sensor, tag, valor", "insert into dados (data, sensor, tag, valor) values ", true},
}};

// Fills width digits from the right with zero padding: 7 at width 2 gives "07". Expects a
// non-negative v; digits beyond width are dropped, and width must not exceed the 8-byte buffer.
void append_digits(std::string& out, long v, int width) {
    char buf[8];
    for (int i = width - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    out.append(buf, static_cast<std::size_t>(width));
}

void append_tm(std::string& out, const std::tm& tm) {
    // tm counts years from 1900 and months from 0, hence the offsets.
    append_digits(out, tm.tm_year + 1900L, 4);
    out.push_back('-');
    append_digits(out, tm.tm_mon + 1, 2);
    out.push_back('-');
    append_digits(out, tm.tm_mday, 2);
    out.push_back(' ');
    append_digits(out, tm.tm_hour, 2);
    out.push_back(':');
    append_digits(out, tm.tm_min, 2);
    out.push_back(':');
    append_digits(out, tm.tm_sec, 2);
}

// Whole seconds (rounded down) and the microseconds past them.
std::int64_t split_micros(std::int64_t micros, std::int64_t& seconds) {
    // C++ division truncates toward zero, so a negative remainder is moved into the second below:
    // -1 gives seconds -1 and fraction 999999.
    seconds = micros / 1'000'000;
    std::int64_t fraction = micros % 1'000'000;
    if (fraction < 0) {
        fraction += 1'000'000;
        --seconds;
    }
    return fraction;
}

void append_utc_seconds(std::string& out, std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    append_tm(out, tm);
}

// ".uuuuuu+00"
void append_fraction(std::string& out, std::int64_t fraction) {
    out.push_back('.');
    append_digits(out, static_cast<long>(fraction), 6);
    out.append("+00");
}

// A quoted element of an array text: only the double quote and the backslash are special inside the quotes.
void append_array_text(std::string& out, std::string_view text) {
    // run marks where the text not yet copied begins; each quote or backslash flushes that stretch
    // and goes out escaped, so a"b becomes a\"b.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch != '"' && ch != '\\') continue;
        out.append(text.data() + run, i - run);
        out.push_back('\\');
        out.push_back(ch);
        run = i + 1;
    }
    out.append(text.data() + run, text.size() - run);
}

// A receive time as a typed literal. Untyped, a `timestamp without time zone` column would read the "+00" text as
// local time and drop the offset; typed, the server converts the instant as it would current_timestamp.
void stamp_literal(std::string& out, std::string_view stamp) {
    sql_literal(out, stamp);
    out.append("::timestamptz");
}

}  // namespace

// kind must be one of the five enumerators; its value is the index.
const history_table& table_of(history_kind kind) { return tables[static_cast<std::size_t>(kind)]; }

void append_row_values(std::string& out, const history_table& table, std::string_view stamp,
                       std::string_view sensor, std::string_view tag, std::string_view value) {
    out.push_back('(');
    sql_literal(out, stamp);
    out.append(", ");
    sql_literal(out, sensor);
    out.append(", ");
    if (table.has_tag) {
        sql_literal(out, tag);
        out.append(", ");
    }
    sql_literal(out, value);
    out.push_back(')');
}

std::string history_insert(const history_table& table, std::string_view stamp, std::string_view sensor,
                           std::string_view tag, std::string_view value) {
    std::string sql;
    // Only a size hint for the prefix, the values, the quotes and the separators; escaping may
    // still grow the string.
    sql.reserve(table.insert_prefix.size() + stamp.size() + sensor.size() + tag.size() + value.size() + 24);
    sql.append(table.insert_prefix);
    append_row_values(sql, table, stamp, sensor, tag, value);
    sql.push_back(';');
    return sql;
}

void append_copy_row(std::string& out, const history_table& table, std::string_view stamp,
                     std::string_view sensor, std::string_view tag, std::string_view value) {
    out.append(stamp);  // digits, blanks, dashes and colons only: nothing to escape
    out.push_back('\t');
    // Tab between columns and a newline at the end, the COPY text defaults; the tag column appears
    // only for dados.
    platform::copy_escape(out, sensor);
    out.push_back('\t');
    if (table.has_tag) {
        platform::copy_escape(out, tag);
        out.push_back('\t');
    }
    platform::copy_escape(out, value);
    out.push_back('\n');
}

std::string upsert_last_value(std::string_view sensor, std::string_view tag, std::string_view value,
                              std::string_view stamp) {
    std::string sql;
    sql.reserve(660 + sensor.size() + 2 * tag.size() + value.size() + stamp.size());
    // The tag is quoted three times: as the key, and in the description lookups of the insert and
    // of the update.
    sql.append(" INSERT INTO resumo_ultimosvalores (sensorid, tagmtconnect_id, valor, timestamp, "
               "tagmtconnect_descricao) VALUES (");
    sql_literal(sql, sensor);
    sql.append(", ");
    sql_literal(sql, tag);
    sql.append(", ");
    sql_literal(sql, value);
    sql.append(", ");
    stamp_literal(sql, stamp);
    sql.append(", (select ttagmtconnect.ttagmtconnect_descricao from ttagmtconnect where "
               "ttagmtconnect.ttagmtconnect_id = ");
    sql_literal(sql, tag);
    sql.append("))");
    sql.append(" ON CONFLICT (sensorid, tagmtconnect_id)");
    sql.append(" DO UPDATE SET");
    sql.append(" valor = EXCLUDED.valor,");
    sql.append(" tagmtconnect_descricao = (select ttagmtconnect.ttagmtconnect_descricao from ttagmtconnect where "
               "ttagmtconnect.ttagmtconnect_id = ");
    sql_literal(sql, tag);
    sql.append("),");
    sql.append(" timestamp = CASE WHEN resumo_ultimosvalores.valor <> EXCLUDED.valor THEN EXCLUDED.timestamp ELSE "
               "resumo_ultimosvalores.timestamp END");
    // An equal time stamp still updates, so the same value arriving at the same instant rewrites
    // valor and the description.
    sql.append(" WHERE resumo_ultimosvalores.timestamp <= EXCLUDED.timestamp;");
    return sql;
}

void last_values_batch::clear() {
    // assign keeps each string's capacity; "{}" is the empty array text that every add builds on.
    for (auto& a : arrays_) a.assign("{}");
    size_ = 0;
}

void last_values_batch::add(std::string_view sensor, std::string_view tag, std::string_view value,
                            std::int64_t stamp_us) {
    // Each array text stays complete between calls: its closing brace makes room for the next element.
    const auto open = [this](std::string& out) {
        // Drops the closing brace. The comma precedes every element but the batch's first, and
        // size_ rises only after all four arrays are done, so the arrays agree: "{}" then a then b
        // gives {"a","b"}.
        out.pop_back();
        if (size_ != 0) out.push_back(',');
        out.push_back('"');
    };
    const auto close = [](std::string& out) { out.append("\"}"); };
    const std::string_view texts[] = {sensor, tag, value};
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        open(arrays_[i]);
        append_array_text(arrays_[i], texts[i]);
        close(arrays_[i]);
    }
    std::int64_t seconds = 0;
    const std::int64_t fraction = split_micros(stamp_us, seconds);
    // The seconds text survives clear() and stays right for the second it names; INT64_MIN forces
    // the first format.
    if (seconds != stamp_seconds_) {
        stamp_text_.clear();
        append_utc_seconds(stamp_text_, seconds);
        stamp_seconds_ = seconds;
    }
    open(arrays_[3]);
    // The stamp holds only digits and punctuation, so it needs no append_array_text.
    arrays_[3].append(stamp_text_);
    append_fraction(arrays_[3], fraction);
    close(arrays_[3]);
    ++size_;
}

std::array<std::optional<std::string_view>, 4> last_values_batch::params() const noexcept {
    return {arrays_[0], arrays_[1], arrays_[2], arrays_[3]};
}

void last_values_batch::release_spare(std::size_t bytes) {
    // Swapping with a new string frees the buffer, which assign alone would keep; clear then
    // restores "{}".
    for (auto& a : arrays_)
        if (a.capacity() > bytes) std::string().swap(a);
    clear();
}

std::string blank_last_values(std::string_view sensor, std::string_view tag, std::string_view value,
                              std::string_view stamp) {
    std::string sql;
    sql.reserve(460 + 2 * sensor.size() + 2 * tag.size() + 2 * value.size() + 4 * stamp.size());
    // First statement: the given tag takes value unless it already holds it or its row is newer
    // than stamp.
    sql.append("update resumo_ultimosvalores set valor = ");
    sql_literal(sql, value);
    sql.append(",");
    sql.append(" timestamp = ");
    stamp_literal(sql, stamp);
    sql.append(" where");
    sql.append(" (sensorid = ");
    sql_literal(sql, sensor);
    sql.append(") and");
    sql.append(" (tagmtconnect_id = ");
    sql_literal(sql, tag);
    sql.append(") and");
    sql.append(" (valor <> ");
    sql_literal(sql, value);
    sql.append(") and");
    sql.append(" (timestamp <= ");
    stamp_literal(sql, stamp);
    sql.append(");");
    // Second statement: every other tag of the sensor gets an empty text, except rows already
    // empty or newer than stamp.
    sql.append(" update resumo_ultimosvalores");
    sql.append(" set");
    sql.append(" valor = ");
    sql_literal(sql, "");
    sql.append(",");
    sql.append(" timestamp = ");
    stamp_literal(sql, stamp);
    sql.append(" where");
    sql.append(" (sensorid = ");
    sql_literal(sql, sensor);
    sql.append(") and");
    sql.append(" (tagmtconnect_id <> ");
    sql_literal(sql, tag);
    sql.append(") and");
    sql.append(" (valor <> ");
    sql_literal(sql, "");
    sql.append(") and");
    sql.append(" (timestamp <= ");
    stamp_literal(sql, stamp);
    sql.append(");");
    return sql;
}

std::string reload_tags_query(std::string_view sensor) {
    std::string sql = "select tagmtconnect_id from resumo_ultimosvalores where sensorid = ";
    sql_literal(sql, sensor);
    return sql;
}

void append_local_stamp(std::string& out, std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // Uses the process's local zone, with no fraction or offset in the text.
    localtime_r(&t, &tm);
    append_tm(out, tm);
}

void append_utc_timestamp(std::string& out, std::int64_t micros) {
    std::int64_t seconds = 0;
    const std::int64_t fraction = split_micros(micros, seconds);
    // -1 gives "1969-12-31 23:59:59.999999+00", and 1500000 gives "1970-01-01 00:00:01.500000+00".
    append_utc_seconds(out, seconds);
    append_fraction(out, fraction);
}

std::string utc_timestamp(std::int64_t micros) {
    std::string out;
    // The text is always 29 characters: 19 for the date and time, 7 for the fraction and 3 for the
    // offset.
    out.reserve(32);
    append_utc_timestamp(out, micros);
    return out;
}

std::string_view stamp_cache::local(std::int64_t seconds) {
    // Formats only when the second differs from the last call's; the view stays valid until a call
    // with another second.
    if (seconds != seconds_) {
        text_.clear();
        append_local_stamp(text_, seconds);
        seconds_ = seconds;
    }
    return text_;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t count = 0; pos < text.size() && count < n; ++count) {
        // Each step passes one lead byte and then the continuation bytes (10xxxxxx) after it:
        // "ção" with n 1 gives "ç", two bytes. n 0 gives an empty view, and an n past the count
        // gives the whole text.
        ++pos;
        while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    }
    return text.substr(0, pos);
}

bool ignorarValor(std::string_view pTag, std::string_view pValor) {
    // The value must be exactly "-1"; an empty tag is kept.
    return (!pTag.empty() && pTag.front() == '_') || pValor == "-1";
}

}  // namespace dadosbrutos::raw_statements
