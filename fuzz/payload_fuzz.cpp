// Publishes as a monitor, a broken sender or anyone on the broker may send them: up to eight messages per input,
// each a topic of one of the chain's kinds (or any topic) and any payload, through the package's handler chain
// with its persistence thread (no database: the rows wait in memory, bounded). The payload's texts also go through
// the parsers and encoders that the chain and the drains apply to them.
//
// Never a crash or an exception out of the chain; a date-time accepted is one that prints back the same; every
// SQL literal, COPY field and array element decodes back to the text it encodes.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "handlers/handler_chain.h"
#include "handlers/uH1HardwareHandler.h"
#include "handlers/uPersDadosBrutosHandler.h"
#include "persistence/raw_statements.h"
#include "persistence/uThPersDadosBrutos.h"
#include "platform/pg_connection.h"
#include "platform/utf8.h"
#include "support/null_session.h"

namespace {

using namespace dadosbrutos;
using fuzzing::check;
namespace rs = raw_statements;

constexpr std::array<std::string_view, 9> kKinds = {"H1",     "C1",      "D1",       "HORIMETRO",
                                                    "DADOS",  "DADOSPLUS", "ALARME", "MENSAGEM",
                                                    "PERSISTIRDADOSBRUTOS"};
// Sensor ids that the topic expressions accept, for the fuzzer to start from (it cannot see into the matcher).
constexpr std::array<std::string_view, 5> kSensors = {"M0012", "S1234", "P9X00", "ABCD", "Z12345678901234567890123"};

// The chain as the package builds it, over a persistence thread whose database never answers.
struct package {
    dadosbrutos::testing::null_session mqtt;
    std::unique_ptr<TThPersDadosBrutos> thread;
    std::vector<chain_link> links;
    std::shared_ptr<IMQTTReqHandler> head;
    std::shared_ptr<TH1HardwareHandler> hardware;

    package() {
        platform::pg_params nowhere;
        nowhere.host = "127.0.0.1";
        nowhere.port = 1;  // refused at once
        nowhere.connect_timeout_s = 1;
        TThPersDadosBrutos::options o;
        o.max_retained_rows = 2000;
        o.stop_flush_bound = std::chrono::milliseconds(0);
        thread = std::make_unique<TThPersDadosBrutos>(nowhere, mqtt, o);
        links = make_chain_links(nullptr, thread.get(), mqtt, fuzzing::fresh_folder("payload"));
        head = link_chain(links);
        hardware = std::dynamic_pointer_cast<TH1HardwareHandler>(links.front().handler);
        check(hardware != nullptr, "the chain does not start with the hardware handler");
    }
    ~package() {
        head.reset();
        links.clear();
        hardware.reset();
        thread->Terminate();
        thread->WaitFor();
    }
};

std::string iso_text(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto day = floor<days>(t);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> time{floor<milliseconds>(t - day)};
    char b[40];
    std::snprintf(b, sizeof b, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return b;
}

void check_date_time(std::string_view text) {
    std::chrono::system_clock::time_point t;
    try {
        t = LerDataHoraISO8601UTC(text);
    } catch (const std::invalid_argument&) {
        return;
    }
    // Beyond the clock's years (1677-09-21T00:12:43.145 to 2262-04-11T23:47:16.854, a second kept clear) a stamp is
    // held at the clock's first or last instant; texts of this one form compare as their instants do.
    if (t == std::chrono::system_clock::time_point::max())
        check(text >= "2262-04-11T23:47:15", "a date-time inside the clock's years was held at its last instant");
    else if (t == std::chrono::system_clock::time_point::min())
        check(text <= "1677-09-21T00:12:45", "a date-time inside the clock's years was held at its first instant");
    // The zero instant means "no end" to the thread: a stamp landing there is moved a millisecond back.
    else if (t == std::chrono::system_clock::time_point{} - std::chrono::milliseconds(1))
        check(text == "1970-01-01T00:00:00.000Z", "a date-time was read as the instant before the epoch");
    else
        check(iso_text(t) == text, "a date-time accepted does not print back the same");
}

// E'...' with quotes and backslashes doubled, back to the text.
std::string from_sql_literal(std::string_view lit) {
    check(lit.size() >= 3 && lit.substr(0, 2) == "E'" && lit.back() == '\'', "an SQL literal is not E'...'");
    lit = lit.substr(2, lit.size() - 3);
    std::string out;
    for (std::size_t i = 0; i < lit.size(); ++i) {
        out.push_back(lit[i]);
        if (lit[i] == '\'' || lit[i] == '\\') {
            check(i + 1 < lit.size() && lit[i + 1] == lit[i], "a quote or backslash in an SQL literal is not doubled");
            ++i;
        }
    }
    return out;
}

// COPY text format field back to the text; the field holds no raw tab or line break.
std::string from_copy_field(std::string_view f) {
    std::string out;
    for (std::size_t i = 0; i < f.size(); ++i) {
        check(f[i] != '\t' && f[i] != '\n' && f[i] != '\r', "a COPY field holds a raw separator");
        if (f[i] != '\\') {
            out.push_back(f[i]);
            continue;
        }
        check(i + 1 < f.size(), "a COPY field ends in a lone backslash");
        switch (f[++i]) {
            case '\\': out.push_back('\\'); break;
            case 't': out.push_back('\t'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            default: fuzzing::fail("an unknown escape in a COPY field");
        }
    }
    return out;
}

// {"a","b"} back to its elements.
std::vector<std::string> from_array_text(std::string_view a) {
    check(a.size() >= 2 && a.front() == '{' && a.back() == '}', "an array text is not {...}");
    std::vector<std::string> out;
    std::size_t i = 1;
    while (i < a.size() - 1) {
        if (!out.empty()) {
            check(a[i] == ',', "array elements are not separated by commas");
            ++i;
        }
        check(a[i] == '"', "an array element is not quoted");
        std::string e;
        for (++i;; ++i) {
            check(i < a.size() - 1, "an array element is not closed");
            if (a[i] == '"') break;
            if (a[i] == '\\') ++i;
            e.push_back(a[i]);
        }
        ++i;
        out.push_back(std::move(e));
    }
    return out;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

void check_encodings(std::string_view sensor, std::string_view tag, std::string_view value) {
    const bool nul = has_nul(sensor) || has_nul(tag) || has_nul(value);
    std::string lit;
    try {
        platform::sql_literal(lit, value);
        check(!has_nul(value), "an SQL literal took a NUL");
        check(from_sql_literal(lit) == value, "an SQL literal does not decode to its text");
    } catch (const std::invalid_argument&) {
        check(has_nul(value) && lit.empty(), "an SQL literal was refused for no NUL, or left half written");
    }

    std::string row = "x";
    try {
        rs::append_copy_row(row, rs::table_of(rs::history_kind::dados), "2024-01-02 03:04:05", sensor, tag, value);
        check(!nul, "a COPY row took a NUL");
        check(row.back() == '\n', "a COPY row does not end its line");
        std::vector<std::string_view> fields;
        std::string_view rest(row.data() + 1, row.size() - 2);
        for (std::size_t tab; (tab = rest.find('\t')) != std::string_view::npos; rest.remove_prefix(tab + 1))
            fields.push_back(rest.substr(0, tab));
        fields.push_back(rest);
        check(fields.size() == 4, "a COPY row does not have its four fields");
        check(from_copy_field(fields[1]) == sensor && from_copy_field(fields[2]) == tag &&
                  from_copy_field(fields[3]) == value,
              "a COPY row does not decode to its texts");
    } catch (const std::invalid_argument&) {
        check(nul, "a COPY row was refused without a NUL");
    }

    rs::last_values_batch batch;
    batch.add(sensor, tag, value, 1'700'000'000'123'456);
    batch.add(value, sensor, tag, -1);
    const auto params = batch.params();
    const std::vector<std::string> want[3] = {{std::string(sensor), std::string(value)},
                                              {std::string(tag), std::string(sensor)},
                                              {std::string(value), std::string(tag)}};
    for (std::size_t i = 0; i < 3; ++i)
        check(from_array_text(*params[i]) == want[i], "an array parameter does not decode to its texts");

    for (const std::size_t n : {0, 1, 5, 200}) {
        const std::string_view head = rs::first_chars(value, n);
        check(value.substr(0, head.size()) == head, "first_chars is not a prefix");
        if (platform::is_valid_utf8(value)) check(platform::is_valid_utf8(head), "first_chars broke a character");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static package pkg;
    FuzzedDataProvider in(data, size);
    std::set<std::string> sensors;
    for (int n = 0; n < 8 && in.remaining_bytes() > 0; ++n) {
        const auto pick = in.ConsumeIntegralInRange<std::size_t>(0, kKinds.size() + 1);
        std::string sensor = in.ConsumeBool()
                                 ? std::string(kSensors[in.ConsumeIntegralInRange<std::size_t>(0, kSensors.size() - 1)])
                                 : in.ConsumeRandomLengthString(32);
        std::string topic;
        if (pick < kKinds.size())
            topic.append("/IoT/").append(sensor).append("/").append(kKinds[pick]);
        else if (pick == kKinds.size())
            topic = ReloadIgnoreListTopic;
        else
            topic = sensor;
        const std::string payload = in.ConsumeRandomLengthString(512);
        sensors.insert(std::move(sensor));

        // handle() traps and logs everything: an exception here escapes and is the crash.
        pkg.head->handle(topic, payload);

        check_date_time(payload);
        const std::size_t bar = payload.find('|');
        const std::string_view text(payload);
        const std::string_view tag = text.substr(0, bar);
        const std::string_view value = bar == std::string_view::npos ? std::string_view{} : text.substr(bar + 1);
        check_encodings(topic, tag, value.substr(0, value.find('|')));
        if (value.size() >= 24) check_date_time(value.substr(0, 24));
    }
    // Each input starts from the same state: no sensor switched on, no machine known.
    for (const auto& s : sensors) pkg.thread->desabilitarPersDadosPara(s);
    pkg.hardware->Reseed({});
    return 0;
}
