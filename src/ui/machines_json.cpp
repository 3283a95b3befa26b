/*
 * Writes the machines view's JSON by appending hand-built text to one string: first the batch's
 * counts, then the data-kind names, then one object per row. Registry times are seconds on the
 * registry's own clock. They become epoch seconds by adding the batch's epoch_s, and 0 stands for
 * never.
 */
#include "ui/machines_json.h"

#include <charconv>
#include <string_view>

#include "domain/topics.h"

namespace dadosbrutos {

namespace {

// The page reads each "ultimas" entry by its position in "tipos", so the kind names written below
// must come in the same count as the kinds the registry tracks.
static_assert(topics::DataKinds.size() == data_kind_count, "the view's columns follow the data kinds");

void append_int(std::string& out, std::int64_t v) {
    // An int64 needs at most 20 characters, sign included, so 24 always leave room and to_chars
    // cannot run out of buffer.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// A second of the registry's clock as epoch seconds; null for never.
void append_time(std::string& out, std::int64_t epoch_s, std::uint32_t second) {
    if (second == 0) out.append("null");
    else append_int(out, epoch_s + second);
}

void append_row(std::string& out, const machine_row& r, std::int64_t epoch_s) {
    // Ids are word characters only (the registry takes no other): nothing to escape.
    out.append("{\"id\":\"").append(r.id).append("\",\"ultimas\":[");
    for (std::size_t k = 0; k < r.last.size(); ++k) {
        if (k) out.push_back(',');
        append_time(out, epoch_s, r.last[k]);
    }
    out.append("],\"minuto\":");
    append_int(out, r.per_minute);
    out.append(",\"persistencia\":");
    if (r.persistence < 0) out.append("null");
    else append_int(out, r.persistence);
    out.append(",\"ignorada\":").append(r.ignored ? "true" : "false");
    out.append(",\"hardware\":").append(r.hardware ? "true" : "false");
    out.append(",\"estadoH1\":");
    if (r.h1 == h1_state::none) out.append("null");
    else out.append("\"").append(h1_state_name(r.h1)).append("\"");
    out.append(",\"desdeH1\":");
    // With no H1 state, "desdeH1" is written as null whatever h1_since holds, because passing 0
    // makes append_time write null.
    append_time(out, epoch_s, r.h1 == h1_state::none ? 0 : r.h1_since);
    out.append(",\"silenciosa\":").append(r.quiet ? "true" : "false");
    out.append(",\"conhecida\":");
    append_time(out, epoch_s, r.known_since);
    out.push_back('}');
}

}  // namespace

std::string machines_json(const machine_batch& b) {
    std::string out;
    // The reserve assumes about 230 bytes per row plus 256 for the header, so 1000 rows start with
    // roughly 230 KB and rarely regrow.
    out.reserve(256 + b.rows.size() * 230);
    out.append("{\"seq\":");
    append_int(out, static_cast<std::int64_t>(b.seq));
    out.append(",\"agora\":");
    append_int(out, b.epoch_s + b.now);
    out.append(",\"silencio\":");
    append_int(out, b.silence_s);
    out.append(",\"maquinas\":");
    append_int(out, static_cast<std::int64_t>(b.known));
    out.append(",\"silenciosas\":");
    append_int(out, static_cast<std::int64_t>(b.quiet));
    out.append(",\"limite\":");
    append_int(out, static_cast<std::int64_t>(b.limit));
    out.append(",\"recusadas\":");
    append_int(out, static_cast<std::int64_t>(b.refused));
    out.append(",\"tipos\":[");
    for (std::size_t k = 0; k < topics::DataKinds.size(); ++k)
        out.append(k ? ",\"" : "\"").append(topics::DataKinds[k]).append("\"");
    out.append("],\"linhas\":[");
    for (std::size_t i = 0; i < b.rows.size(); ++i) {
        if (i) out.push_back(',');
        append_row(out, b.rows[i], b.epoch_s);
    }
    out.append("]}");
    return out;
}

}  // namespace dadosbrutos
